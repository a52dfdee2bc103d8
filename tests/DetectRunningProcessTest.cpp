// The detector base class and the factory, as code outside the library uses them.

#include "support/OwnProgram.h"

#include <install/platformutil/DetectRunningProcess.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using install::platformutil::createDetectRunningProcessStrategy;
using install::platformutil::DetectRunningProcess;
using namespace std::string_literals;

static_assert(std::is_abstract_v<DetectRunningProcess>);
static_assert(std::has_virtual_destructor_v<DetectRunningProcess>);

// A detector defined outside the library, as callers may write one.
class OutsideDetector : public DetectRunningProcess {
public:
    using DetectRunningProcess::DetectRunningProcess;
    bool isProcessRunning() override { return false; }
    [[nodiscard]] const std::u16string& name() const { return getProcessName(); }
};

static_assert(std::is_nothrow_move_constructible_v<OutsideDetector>);
static_assert(std::is_nothrow_move_assignable_v<OutsideDetector>);

TEST(DetectRunningProcess, DefaultConstructedNameIsEmpty) {
    EXPECT_EQ(OutsideDetector().name(), u"");
}

TEST(DetectRunningProcess, KeepsTheNameExactlyAsGiven) {
    for (const auto& name : {u"Setup.EXE"s, u"  padded name.exe  "s, u"C:\\Program Files\\app.exe"s,
                             u"bin/app"s, u"app"s, u"nul\0inside.exe"s, u""s}) {
        EXPECT_EQ(OutsideDetector(name).name(), name);
    }
}

TEST(DetectRunningProcess, NameDoesNotFollowTheArgument) {
    auto name = std::make_unique<std::u16string>(u"app.exe");
    const OutsideDetector detector(*name);
    *name = u"changed.exe";
    name.reset();
    EXPECT_EQ(detector.name(), u"app.exe");
}

struct CopyMoveCase {
    const char* label;
    // Applies the operation and returns the object that received the name.
    std::function<OutsideDetector(OutsideDetector& source)> apply;
    std::u16string sourceAfter;
    std::u16string resultAfter;
};

TEST(DetectRunningProcess, CopyAndMoveSemantics) {
    const std::vector<CopyMoveCase> cases{
        {"copy construction", [](OutsideDetector& s) { return OutsideDetector(s); }, u"source.exe",
         u"source.exe"},
        {"move construction", [](OutsideDetector& s) { return OutsideDetector(std::move(s)); }, u"",
         u"source.exe"},
        {"copy assignment",
         [](OutsideDetector& s) {
             OutsideDetector target(u"target.exe");
             target = s;
             return target;
         },
         u"source.exe", u"source.exe"},
        {"move assignment",
         [](OutsideDetector& s) {
             OutsideDetector target(u"target.exe");
             target = std::move(s);
             return target;
         },
         u"", u"source.exe"},
        {"copy self-assignment",
         [](OutsideDetector& s) {
             auto& alias = s;
             s = alias;
             return OutsideDetector(s);
         },
         u"source.exe", u"source.exe"},
        {"move self-assignment",
         [](OutsideDetector& s) {
             auto& alias = s;
             s = std::move(alias);
             return OutsideDetector(s);
         },
         u"source.exe", u"source.exe"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        OutsideDetector source(u"source.exe");
        const OutsideDetector result = testCase.apply(source);
        EXPECT_EQ(source.name(), testCase.sourceAfter);
        EXPECT_EQ(result.name(), testCase.resultAfter);
    }
}

TEST(DetectRunningProcess, AccessorShowsLaterAssignments) {
    OutsideDetector detector(u"first.exe");
    const std::u16string& name = detector.name();
    detector = OutsideDetector(u"second.exe");
    EXPECT_EQ(&name, &detector.name());
    EXPECT_EQ(name, u"second.exe");
}

TEST(CreateDetectRunningProcessStrategy, ReturnsADetectorForEveryName) {
    for (const auto& name : {u""s, u"app.exe"s, u" "s, std::u16string(1000, u'x')}) {
        EXPECT_NE(createDetectRunningProcessStrategy(name), nullptr);
    }
}

TEST(CreateDetectRunningProcessStrategy, AnswersThroughTheBaseClass) {
    const std::unique_ptr<DetectRunningProcess> own =
        createDetectRunningProcessStrategy(zvrpf::test::ownProgramFileName());
    const std::unique_ptr<DetectRunningProcess> missing =
        createDetectRunningProcessStrategy(u"zvrpf-never-started.exe");
    EXPECT_TRUE(own->isProcessRunning());
    EXPECT_FALSE(missing->isProcessRunning());
}

TEST(CreateDetectRunningProcessStrategy, NameDoesNotFollowTheArgument) {
    auto name = std::make_unique<std::u16string>(zvrpf::test::ownProgramFileName());
    const auto detector = createDetectRunningProcessStrategy(*name);
    *name = u"zvrpf-never-started.exe";
    name.reset();
    EXPECT_TRUE(detector->isProcessRunning());
}

TEST(CreateDetectRunningProcessStrategy, AssignmentMovesTheNameButNotTheQuery) {
    const auto ownName = zvrpf::test::ownProgramFileName();
    const auto detector = createDetectRunningProcessStrategy(u"zvrpf-never-started.exe");
    OutsideDetector outside(ownName);

    *detector = outside;
    EXPECT_TRUE(detector->isProcessRunning()); // its own query, now with the outside name

    static_cast<DetectRunningProcess&>(outside) = *detector;
    EXPECT_EQ(outside.name(), ownName);
    EXPECT_FALSE(outside.isProcessRunning()); // still the outside class's query
}

} // namespace
