#pragma once

// The processes that a look chose, kept beyond their visit with what a close makes of each.

#include "restart/Restart.h"
#include "walk/Platform.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace zv::processcontrol {

// Processes kept beyond their visit, their strings in one buffer so that memory grows with
// the number kept only, not with one allocation each.
class ProcessStore final : public ProcessVisitor {
public:
    struct Target {
        Process process; // name and path are empty here: see view
        std::size_t nameOffset = 0;
        std::size_t pathOffset = 0;
        std::size_t usePathOffset = 0;
        std::size_t servicesOffset = 0;
        std::size_t userOffset = 0;
        std::uint32_t outcome = 0;
        HeldProcess held;
        bool asked = false;
        bool stopping = false; // its services were asked to stop through their manager
        bool recorded = false;
        bool superseded = false; // a later look reports it afresh, or not at all
        bool late = false;       // not there when the close began
        bool refused = false;    // it said no to a request to close
        RestartRecord restart;
    };

    bool visit(const Process& process) override {
        Target target;
        target.process = process;
        target.process.name = {};
        target.process.path = {};
        target.process.usePath = {};
        target.process.services = {};
        target.process.user = {};
        target.nameOffset = text.size();
        text.append(process.name).push_back('\0');
        target.pathOffset = text.size();
        text.append(process.path).push_back('\0');
        target.usePathOffset = text.size();
        text.append(process.usePath).push_back('\0');
        target.servicesOffset = text.size();
        text.append(process.services).push_back('\0');
        target.userOffset = text.size();
        text.append(process.user).push_back('\0');
        targets.push_back(std::move(target));
        return true;
    }

    // The process with its strings, valid until the next visit.
    [[nodiscard]] Process view(const Target& target) const {
        Process process = target.process;
        process.name = text.c_str() + target.nameOffset;
        process.path = text.c_str() + target.pathOffset;
        process.usePath = text.c_str() + target.usePathOffset;
        process.services = text.c_str() + target.servicesOffset;
        process.user = text.c_str() + target.userOffset;
        return process;
    }

    // A deque, so that a target stays where it is while more are added.
    [[nodiscard]] std::deque<Target>& all() { return targets; }

private:
    std::deque<Target> targets;
    std::string text;
};

using Target = ProcessStore::Target;

} // namespace zv::processcontrol
