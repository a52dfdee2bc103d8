/* The process-control interface from C, compiled as C: it finds this program, spares it,
 * refuses bad input with its own codes, and closes nothing it should not. Its selectors and
 * summaries are laid out as version 1.0's (and 1.1's) header had them, so that a sanitizer build
 * catches any read or write past what such a caller gives. Exits 0 when every check holds. */

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <zv/processcontrol.h>

static int failures = 0;

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* Version 1.0's structs, as a caller built against its header has them. */
typedef struct {
    uint32_t size;
    uint32_t flags;
    const char* name;
    const char* folder;
} selector_v1;

typedef struct {
    uint32_t size;
    uint32_t flags;
    const uint16_t* name;
    const uint16_t* folder;
} selector_w_v1;

/* Version 1.1's (to 1.6's), tail padding and all. */
typedef struct {
    uint32_t size;
    uint32_t flags;
    const char* name;
    const char* folder;
    const char* const* names;
    uint32_t name_count;
} selector_v1_1;

typedef struct {
    uint32_t size;
    uint32_t found;
    uint32_t spared;
    uint32_t unreadable_paths;
} find_summary_v1;

typedef struct {
    uint32_t size;
    uint32_t counts[10];
} close_summary_v1;

typedef struct {
    uint32_t size;
    uint32_t flags;
    uint32_t timeout_ms;
} close_options_v1;

struct Seen {
    uint32_t count;
    uint32_t pid;
    uint32_t flags;
    char name[256];
};

static int32_t ZVPC_CALL remember(void* context, const zvpc_process* process) {
    struct Seen* seen = (struct Seen*)context;
    ++seen->count;
    seen->pid = process->pid;
    seen->flags = process->flags;
    strncpy(seen->name, process->name, sizeof seen->name - 1);
    return 0;
}

int main(int argc, char** argv) {
    const char* ownName = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
    (void)argc;

    CHECK(sizeof(selector_v1) == ZVPC_SELECTOR_SIZE_V1);
    CHECK(sizeof(selector_w_v1) == ZVPC_SELECTOR_W_SIZE_V1);
    CHECK(sizeof(selector_v1_1) == ZVPC_SELECTOR_SIZE_V1_1);
    CHECK(sizeof(selector_v1_1) != sizeof(zvpc_selector));
    CHECK(sizeof(find_summary_v1) == ZVPC_FIND_SUMMARY_SIZE_V1);
    CHECK(sizeof(close_summary_v1) == ZVPC_CLOSE_SUMMARY_SIZE_V1);
    CHECK(sizeof(close_options_v1) == ZVPC_CLOSE_OPTIONS_SIZE_V1);

    selector_v1 oldSelector = {sizeof oldSelector, ZVPC_INCLUDE_CALLER, ownName, NULL};
    const zvpc_selector* selector_p = (const zvpc_selector*)(const void*)&oldSelector;
    struct Seen seen = {0, 0, 0, {0}};
    find_summary_v1 oldSummary = {sizeof oldSummary, 0, 0, 0};
    zvpc_find_summary* summary_p = (zvpc_find_summary*)(void*)&oldSummary;
    CHECK(zvpc_find(selector_p, remember, &seen, summary_p) == ZVPC_OK);
    CHECK(seen.count == 1 && oldSummary.found == 1);
    CHECK(seen.pid == (uint32_t)getpid());
    CHECK((seen.flags & ZVPC_PROCESS_CALLER) != 0 && (seen.flags & ZVPC_PROCESS_PATH_KNOWN) != 0);
    CHECK(strcmp(seen.name, ownName) == 0);

    /* Left out by default, and closing it only says so. */
    oldSelector.flags = 0;
    uint32_t count = 99;
    CHECK(zvpc_count(selector_p, &count) == ZVPC_OK && count == 0);
    close_options_v1 options = {sizeof options, ZVPC_CLOSE_FORCE, 0};
    const zvpc_close_options* options_p = (const zvpc_close_options*)(const void*)&options;
    close_summary_v1 closed;
    memset(&closed, 0, sizeof closed);
    closed.size = sizeof closed;
    CHECK(zvpc_close(selector_p, options_p, NULL, NULL, (zvpc_close_summary*)(void*)&closed) ==
          ZVPC_OK);
    /* spared, forced and running, in version 1.0's order */
    CHECK(closed.counts[6] == 1 && closed.counts[1] == 0 && closed.counts[9] == 0);

    /* UTF-16 text through plain 16-bit units. */
    const uint16_t wideName[] = {'z', 'v', 'p', 'c', '-', 'n', 'o', 'n', 'e', 0};
    selector_w_v1 wide = {sizeof wide, 0, wideName, NULL};
    const zvpc_selector_w* wide_p = (const zvpc_selector_w*)(const void*)&wide;
    CHECK(zvpc_count_w(wide_p, &count) == ZVPC_OK && count == 0);
    uint32_t stillRunning = 99;
    CHECK(zvpc_wait_w(wide_p, 0, &stillRunning) == ZVPC_OK && stillRunning == 0);

    /* Several names in one walk, in 1.1's selector and in today's. */
    const char* names[] = {"zvpc-none", ownName};
    selector_v1_1 listed = {sizeof listed, ZVPC_INCLUDE_CALLER, NULL, NULL, names, 2};
    CHECK(zvpc_count((const zvpc_selector*)(const void*)&listed, &count) == ZVPC_OK && count == 1);
    zvpc_selector current = {sizeof current, ZVPC_INCLUDE_CALLER, NULL, NULL, names, 2, NULL, 0};
    CHECK(zvpc_count(&current, &count) == ZVPC_OK && count == 1);

    /* Bad input: each its own code and message. */
    selector_v1 empty = {sizeof empty, 0, "", NULL};
    selector_v1 none = {sizeof none, 0, NULL, NULL};
    selector_v1 missing = {sizeof missing, 0, NULL, "/nonexistent/zvpc-folder"};
    selector_v1 root = {sizeof root, 0, NULL, "/"};
    CHECK(zvpc_count((const zvpc_selector*)(const void*)&empty, &count) == ZVPC_ERROR_EMPTY_NAME);
    CHECK(zvpc_count((const zvpc_selector*)(const void*)&none, &count) == ZVPC_ERROR_NO_SELECTOR);
    CHECK(zvpc_count((const zvpc_selector*)(const void*)&missing, &count) ==
          ZVPC_ERROR_FOLDER_NOT_FOUND);
    CHECK(zvpc_count((const zvpc_selector*)(const void*)&root, &count) == ZVPC_ERROR_BROAD_FOLDER);
    CHECK(zvpc_count(NULL, &count) == ZVPC_ERROR_NULL_ARGUMENT);
    CHECK(zvpc_wait(selector_p, ZVPC_TIMEOUT_MAX + 1u, &count) == ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE);
    CHECK(strcmp(zvpc_status_message(ZVPC_ERROR_FOLDER_NOT_FOUND),
                 "The folder does not exist or is not a folder.") == 0);
    char small[4];
    size_t length = 0;
    CHECK(zvpc_copy_status_message(ZVPC_OK, small, sizeof small, &length) ==
          ZVPC_ERROR_BUFFER_TOO_SMALL);
    CHECK(length == strlen(zvpc_status_message(ZVPC_OK)));

    return failures == 0 ? 0 : 1;
}
