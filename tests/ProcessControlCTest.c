/* The process-control interface from C, compiled as C: it finds this program, spares it,
 * refuses bad input with its own codes, and closes nothing it should not. Exits 0 when every
 * check holds. */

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

    zvpc_selector selector = {sizeof selector, ZVPC_INCLUDE_CALLER, ownName, NULL};
    struct Seen seen = {0, 0, 0, {0}};
    zvpc_find_summary summary = {sizeof summary, 0, 0, 0};
    CHECK(zvpc_find(&selector, remember, &seen, &summary) == ZVPC_OK);
    CHECK(seen.count == 1 && summary.found == 1);
    CHECK(seen.pid == (uint32_t)getpid());
    CHECK((seen.flags & ZVPC_PROCESS_CALLER) != 0 && (seen.flags & ZVPC_PROCESS_PATH_KNOWN) != 0);
    CHECK(strcmp(seen.name, ownName) == 0);

    /* Left out by default, and closing it only says so. */
    selector.flags = 0;
    uint32_t count = 99;
    CHECK(zvpc_count(&selector, &count) == ZVPC_OK && count == 0);
    zvpc_close_options options = {sizeof options, ZVPC_CLOSE_FORCE, 0};
    zvpc_close_summary closed;
    memset(&closed, 0, sizeof closed);
    closed.size = sizeof closed;
    CHECK(zvpc_close(&selector, &options, NULL, NULL, &closed) == ZVPC_OK);
    CHECK(closed.spared == 1 && closed.forced == 0 && closed.running == 0);

    /* UTF-16 text through plain 16-bit units. */
    const uint16_t wideName[] = {'z', 'v', 'p', 'c', '-', 'n', 'o', 'n', 'e', 0};
    zvpc_selector_w wide = {sizeof wide, 0, wideName, NULL};
    CHECK(zvpc_count_w(&wide, &count) == ZVPC_OK && count == 0);
    uint32_t stillRunning = 99;
    CHECK(zvpc_wait_w(&wide, 0, &stillRunning) == ZVPC_OK && stillRunning == 0);

    /* Bad input: each its own code and message. */
    zvpc_selector empty = {sizeof empty, 0, "", NULL};
    zvpc_selector none = {sizeof none, 0, NULL, NULL};
    zvpc_selector missing = {sizeof missing, 0, NULL, "/nonexistent/zvpc-folder"};
    CHECK(zvpc_count(&empty, &count) == ZVPC_ERROR_EMPTY_NAME);
    CHECK(zvpc_count(&none, &count) == ZVPC_ERROR_NO_SELECTOR);
    CHECK(zvpc_count(&missing, &count) == ZVPC_ERROR_FOLDER_NOT_FOUND);
    CHECK(zvpc_count(NULL, &count) == ZVPC_ERROR_NULL_ARGUMENT);
    CHECK(zvpc_wait(&selector, ZVPC_TIMEOUT_MAX + 1u, &count) == ZVPC_ERROR_TIMEOUT_OUT_OF_RANGE);
    CHECK(strcmp(zvpc_status_message(ZVPC_ERROR_FOLDER_NOT_FOUND),
                 "The folder does not exist or is not a folder.") == 0);
    char small[4];
    size_t length = 0;
    CHECK(zvpc_copy_status_message(ZVPC_OK, small, sizeof small, &length) ==
          ZVPC_ERROR_BUFFER_TOO_SMALL);
    CHECK(length == strlen(zvpc_status_message(ZVPC_OK)));

    return failures == 0 ? 0 : 1;
}
