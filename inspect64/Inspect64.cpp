// zvpc-inspect64: what the 32-bit library cannot read for itself of 64-bit processes, asked of the
// 64-bit library by a program of its own. Each answer ends in a line with the status of the call,
// so that a cut answer is never taken for a whole one.
//
//   zvpc-inspect64 FOLDER
//     The modules and mapped views of 64-bit processes (a view counts as a module in USES): one
//     line per process that uses the folder or could not be inspected.
//       PID<TAB>START_TIME<TAB>USES<TAB>FLAGS<TAB>USE_PATH      (UTF-8, one per process)
//       end<TAB>STATUS
//
//   zvpc-inspect64 --outdated [FOLDER]
//     The 64-bit processes' outdated modules (of the folder, when given): one line per process
//     that runs one or could not be inspected.
//       PID<TAB>START_TIME<TAB>USES<TAB>FLAGS<TAB>OUTDATED_COUNT[<TAB>PATH]...   (UTF-8)
//       end<TAB>STATUS
//
//   zvpc-inspect64 --launch PID
//     What starting the process again needs, from its parameters. Each text is its UTF-16 units,
//     four hex digits each, so that a command line that is not valid UTF-16 comes back unchanged.
//       command<TAB>UNITS
//       folder<TAB>UNITS
//       end<TAB>0                                               (or only end<TAB>STATUS)

#include "restart/RestartDetails.windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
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

std::string units(const std::wstring& text) {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 4);
    for (const wchar_t unit : text) {
        for (unsigned int shift = 16; shift > 0; shift -= 4) {
            out += digits[(static_cast<unsigned int>(unit) >> (shift - 4)) & 0xFU];
        }
    }
    return out;
}

// Lines as written, with no CR added.
bool write(const std::string& lines) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    return std::fflush(stdout) == 0;
}

int findUsing(const wchar_t* folder) {
    // The caller has checked the folder; its ancestors are its to spare, not this program's.
    // What could not be inspected is the caller's to weigh against the folder's files.
    const zvpc_selector_w selector{sizeof selector,
                                   ZVPC_USING_FOLDER | ZVPC_REPORT_UNINSPECTED |
                                       ZVPC_STRICT_INSPECTION | ZVPC_INCLUDE_CALLER |
                                       ZVPC_ALLOW_BROAD,
                                   nullptr,
                                   folder,
                                   nullptr,
                                   0,
                                   nullptr,
                                   0};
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
    return write(lines) && status == ZVPC_OK ? 0 : 1;
}

int findOutdated(const wchar_t* folder) {
    const zvpc_selector_w selector{sizeof selector,
                                   ZVPC_OUTDATED | ZVPC_REPORT_UNINSPECTED | ZVPC_INCLUDE_CALLER |
                                       ZVPC_ALLOW_BROAD |
                                       (folder != nullptr ? ZVPC_USING_FOLDER : 0U),
                                   nullptr,
                                   folder,
                                   nullptr,
                                   0,
                                   nullptr,
                                   0};
    std::string lines;
    const auto status = zvpc_find_w(
        &selector,
        [](void* context, const zvpc_process_w* process) -> int32_t {
            auto& out = *static_cast<std::string*>(context);
            out += std::to_string(process->pid) + '\t' + std::to_string(process->start_time) +
                   '\t' + std::to_string(process->uses) + '\t' + std::to_string(process->flags) +
                   '\t' + std::to_string(process->outdated_count);
            for (std::uint32_t i = 0; i < process->use_path_count; ++i) {
                out += '\t' + utf8(process->use_paths[i]);
            }
            out += '\n';
            return 0;
        },
        &lines, nullptr);
    lines += "end\t" + std::to_string(status) + '\n';
    return write(lines) && status == ZVPC_OK ? 0 : 1;
}

int readLaunch(const wchar_t* pidText) {
    std::uint64_t pid = 0;
    const wchar_t* digit = pidText;
    for (; *digit >= L'0' && *digit <= L'9' && pid <= UINT32_MAX; ++digit) {
        pid = pid * 10 + static_cast<std::uint64_t>(*digit - L'0');
    }
    std::wstring commandLine;
    std::wstring workingFolder;
    if (digit == pidText || *digit != L'\0' || pid == 0 || pid > UINT32_MAX ||
        !zv::processcontrol::readStartParameters(static_cast<std::uint32_t>(pid), commandLine,
                                                 workingFolder)) {
        write("end\t" + std::to_string(ZVPC_ERROR_NOT_RESTARTABLE) + '\n');
        return 1;
    }
    return write("command\t" + units(commandLine) + "\nfolder\t" + units(workingFolder) +
                 "\nend\t0\n")
               ? 0
               : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"--launch") == 0) {
        return readLaunch(argv[2]);
    }
    if ((argc == 2 || argc == 3) && std::wcscmp(argv[1], L"--outdated") == 0) {
        return findOutdated(argc == 3 ? argv[2] : nullptr);
    }
    if (argc != 2) {
        std::fputs("usage: zvpc-inspect64 FOLDER\n       zvpc-inspect64 --outdated [FOLDER]\n"
                   "       zvpc-inspect64 --launch PID\n",
                   stderr);
        return 2;
    }
    return findUsing(argv[1]);
}
