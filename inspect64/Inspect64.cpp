// zvpc-inspect64: what the 32-bit library cannot see for itself, the modules and mapped views of
// 64-bit processes (a view counts as a module in USES), asked of the 64-bit library by a program
// of its own. The 32-bit library runs it
// with one resolved folder and reads one line per process that uses the folder or could not be
// inspected, then a last line with the status of the call, so that a cut answer is never taken
// for a whole one:
//
//   PID<TAB>START_TIME<TAB>USES<TAB>FLAGS<TAB>USE_PATH      (UTF-8, one per process)
//   end<TAB>STATUS
//
//   zvpc-inspect64 FOLDER

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <zv/processcontrol.h>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(length > 0 ? static_cast<std::size_t>(length) : 1U, '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    }
    out.pop_back();
    return out;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: zvpc-inspect64 FOLDER\n", stderr);
        return 2;
    }
    // The caller has checked the folder; its ancestors are its to spare, not this program's.
    // What could not be inspected is the caller's to weigh against the folder's files.
    const zvpc_selector_w selector{sizeof selector,
                                   ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED |
                                       ZVPC_STRICT_INSPECTION | ZVPC_INCLUDE_CALLER |
                                       ZVPC_ALLOW_BROAD,
                                   nullptr,
                                   argv[1],
                                   nullptr,
                                   0,
                                   nullptr,
                                   0};
    // Lines as written, with no CR added.
    _setmode(_fileno(stdout), _O_BINARY);
    std::string lines;
    // The folder's files are the caller's to ask: given the least time, they cost this walk
    // little however many there are.
    const auto status = zvpc_find_within_w(
        &selector, 0,
        [](void* context, const zvpc_process_w* process) -> int32_t {
            auto& out = *static_cast<std::string*>(context);
            out += std::to_string(process->pid) + '\t' + std::to_string(process->start_time) +
                   '\t' + std::to_string(process->uses) + '\t' + std::to_string(process->flags) +
                   '\t' + utf8(process->use_path) + '\n';
            return 0;
        },
        &lines, nullptr);
    lines += "end\t" + std::to_string(status) + '\n';
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    return std::fflush(stdout) == 0 && status == ZVPC_OK ? 0 : 1;
}
