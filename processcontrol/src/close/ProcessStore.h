#pragma once

// The processes that a look chose, kept beyond their visit with what a close makes of each.

#include "restart/Restart.h"
#include "walk/Platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace zv::processcontrol {

// Processes kept beyond their visit, their strings in one buffer so that memory grows with
// the number kept only, not with one allocation each.
class ProcessStore final : public ProcessVisitor {
public:
    struct Target {
        Process process; // its strings are empty here: see view
        std::uint32_t outcome = 0;
        HeldProcess held;
        bool asked = false;
        bool stopping = false; // its services were asked to stop through their manager
        bool recorded = false;
        bool superseded = false; // a later look reports it afresh, or not at all
        bool late = false;       // not there when the close began
        bool refused = false;    // it said no to a request to close
        RestartRecord restart;

    private:
        friend class ProcessStore;
        // Where each string of process lies in the store's text: name, path, use path, use
        // paths, services, user, parent's name, parent's path.
        static constexpr std::size_t stringCount = 8;
        std::array<std::pair<std::size_t, std::size_t>, stringCount> strings{};
    };

    bool visit(const Process& process) override {
        Target target;
        target.process = process;
        std::size_t i = 0;
        for (auto* const field : fieldsOf(target.process)) {
            target.strings[i++] = {text.size(), field->size()};
            text.append(*field);
            *field = {};
        }
        targets.push_back(std::move(target));
        return true;
    }

    // The process with its strings, valid until the next visit.
    [[nodiscard]] Process view(const Target& target) const {
        Process process = target.process;
        std::size_t i = 0;
        for (auto* const field : fieldsOf(process)) {
            const auto [offset, length] = target.strings[i++];
            *field = std::string_view(text.data() + offset, length);
        }
        return process;
    }

    // Keeps the name and path of the process that started a target, which a close reports for
    // one that came back.
    void nameParent(Target& target, std::string_view name, std::string_view path) {
        target.strings[parentName] = {text.size(), name.size()};
        text.append(name);
        target.strings[parentName + 1] = {text.size(), path.size()};
        text.append(path);
    }

    // A deque, so that a target stays where it is while more are added.
    [[nodiscard]] std::deque<Target>& all() { return targets; }

private:
    static constexpr std::size_t parentName = 6;

    static std::array<std::string_view*, Target::stringCount> fieldsOf(Process& process) {
        return {&process.name,     &process.path, &process.usePath,    &process.usePaths,
                &process.services, &process.user, &process.parentName, &process.parentPath};
    }

    std::deque<Target> targets;
    std::string text;
};

using Target = ProcessStore::Target;

} // namespace zv::processcontrol
