// The engine's error record: text, location, call stack, copies, built-in texts, file errors,
// exceptions.
#include <errno.h>
#include <string.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {

// Checks that an error record keeps its code, message, location, stack and flag through raising,
// copying, assignment and clearing, then checks the message lookups and the exception types. Most
// of the stack cases start from raiseSomething, which leaves the expected line in g_raiseLine, so
// a test reads that value after the raise. The rule behind many of the expectations is that set()
// discards location and frames, copy construction drops the location but carries the flag, and
// assignment does the reverse. Expected texts are built from the record's own function name, with
// frame addresses left out where two raises are compared.
int g_raiseLine = 0;

// Kept out of line so that it has a frame of its own in the recorded stack. The order matters:
// set() drops any location, so the location macro has to come after it, and the line assignment
// must stay directly above the macro because it stores its own line plus one.
__attribute__((noinline)) void raiseSomething(Error& err) {
    err.set(21000002, L"gone");
    g_raiseLine = __LINE__ + 1;  // the next line records the location
    KD_ERROR_LOCATION(err);
}

// Stands in as the text provider; code 7 gives "text of 7".
std::wstring providerText(int code) { return L"text of " + std::to_wstring(code); }

// Frame texts without their addresses, which differ between raise sites.
std::vector<std::wstring> symbolsOf(const std::vector<std::wstring>& frames) {
    std::vector<std::wstring> out;
    // Cuts up to the first space. For a frame without a space, find returns npos, npos + 1 wraps
    // to 0, and the whole text is kept.
    for (const auto& f : frames) out.push_back(f.substr(f.find(L' ') + 1));
    return out;
}

}  // namespace

TEST(ErrorRecord, TextWithoutLocationIsCodeAndMessage) {
    Error err;
    EXPECT_EQ(err.code(), 0);
    // A line of -1 is how a record says that it has no location.
    EXPECT_EQ(err.line(), -1);
    err.set(5, L"denied");
    EXPECT_EQ(err.toString(), L"(5) denied");
    EXPECT_EQ(err.describe(), L"(5) denied");
    err.clear();
    // The space after the code stays even when the message is empty.
    EXPECT_EQ(err.toString(), L"(0) ");
}

TEST(ErrorRecord, LocationAndCallStackLines) {
    Error err;
    raiseSomething(err);
    ASSERT_EQ(err.line(), g_raiseLine);
    // The file is recorded by its base name, without directories.
    EXPECT_EQ(err.file(), L"error_record_test.cpp");
    EXPECT_NE(err.function().find(L"raiseSomething"), std::wstring::npos);
    ASSERT_FALSE(err.callStack().empty());

    const std::wstring text = err.toString();
    const std::wstring head = L"(21000002) gone (at '" + err.function() +
                              L"' @error_record_test.cpp:" + std::to_wstring(g_raiseLine) +
                              L")\nCallStacks:\n";
    // Has to be an ASSERT: the substr below throws if the text is shorter than head.
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << toUtf8(text);

    // Every frame line: "  at <hex address> <symbol or (unknown symbol)>".
    std::string rest = toUtf8(text.substr(head.size()));
    std::regex frame("  at [0-9a-f]+ [^\n]+\n");
    size_t lines = 0;
    for (std::sregex_iterator it(rest.begin(), rest.end(), frame), end; it != end; ++it) ++lines;
    EXPECT_EQ(lines, err.callStack().size());
    // The count above would miss stray text between frames; removing every match and finding
    // nothing left shows that the frame lines are the whole remainder.
    EXPECT_TRUE(std::regex_replace(rest, frame, "").empty()) << rest;

    // A new set drops the location and the frames again.
    err.set(1, L"again");
    EXPECT_EQ(err.toString(), L"(1) again");
}

TEST(ErrorRecord, CopyDropsLocationAssignmentKeepsAllButFlag) {
    Error raised;
    raiseSomething(raised);
    raised.setFlag(true);

    Error copy(raised);
    EXPECT_EQ(copy.code(), raised.code());
    EXPECT_EQ(copy.message(), raised.message());
    EXPECT_TRUE(copy.flag());
    // The location describes where the source record was raised, so the copy starts without one,
    // yet it still has the source's frames.
    EXPECT_EQ(copy.line(), -1);
    EXPECT_TRUE(copy.file().empty());
    EXPECT_EQ(copy.callStack(), raised.callStack());

    Error assigned;
    assigned = raised;
    // The flag was set on the source, so a false here shows that assignment did not bring it over.
    EXPECT_FALSE(assigned.flag());
    EXPECT_EQ(assigned.line(), raised.line());
    EXPECT_EQ(assigned.function(), raised.function());
    EXPECT_EQ(assigned.toString(), raised.toString());
}

// A record that holds nothing costs no more than its code and flag; what it held before must
// never show through once it is emptied, and it must fill like any other.
TEST(ErrorRecord, EmptyRecordsCopyAssignFillAndPrintLikeFullOnes) {
    // Two pointers are 16 bytes on a 64-bit build; a field added directly to Error can break this
    // bound.
    EXPECT_LE(sizeof(Error), 2 * sizeof(void*));
    Error full;
    raiseSomething(full);
    const std::wstring fullText = full.toString();
    Error locationOnly;  // a location without a message
    const int locationLine = __LINE__ + 1;
    KD_ERROR_LOCATION_EXPECTED(locationOnly);

    enum Start { kEmpty, kFull, kLocationOnly };
    struct Case {
        const char* name;
        Start start;
        // Several cases use e = Error(e), which runs the copy constructor and then an assignment.
        // The location is lost in the first step, so the second has none to bring back, while the
        // frames survive both.
        std::function<void(Error&)> change;
        std::wstring text;  // empty: the text of `full`
        int line;           // -1 none, 0 the line of `full`
        int stack;          // 0 none, 1 the full one's, 2 one of its own
    };
    const Case cases[] = {
        {"copy of an empty record", kEmpty, [](Error& e) { e = Error(e); }, L"(0) ", -1, 0},
        {"empty assigned over a full one", kFull, [](Error& e) { e = Error(); }, L"(0) ", -1, 0},
        {"full assigned over an empty one", kEmpty, [&](Error& e) { e = full; }, L"", 0, 1},
        {"full copied", kFull, [](Error& e) { e = Error(e); }, L"", -1, 1},
        {"full set again without a message", kFull, [](Error& e) { e.set(7, L""); }, L"(7) ", -1,
         0},
        {"full cleared", kFull, [](Error& e) { e.clear(); }, L"(0) ", -1, 0},
        {"copy of a location alone drops it", kLocationOnly, [](Error& e) { e = Error(e); },
         L"(0) ", -1, 0},
        {"assignment of a location alone keeps it", kFull, [&](Error& e) { e = locationOnly; },
         L"(0)  (at '" + locationOnly.function() + L"' @error_record_test.cpp:" +
             std::to_wstring(locationLine) + L")",
         locationLine, 0},
        {"empty raised into", kEmpty, [](Error& e) { raiseSomething(e); }, L"", 0, 2},
    };
    for (const Case& c : cases) {
        Error e;
        // The starting state is made by assignment, since copy construction would lose the
        // location that the case needs.
        if (c.start == kFull) e = full;
        if (c.start == kLocationOnly) e = locationOnly;
        c.change(e);
        // Zero also fits the case that raises anew, because raiseSomething records the same line
        // on every call.
        const int line = c.line == 0 ? full.line() : c.line;
        EXPECT_EQ(e.line(), line) << c.name;
        // For a stack value of 2 this is the whole stack check: the record was raised through
        // other callers, so its frames need not equal those of full.
        EXPECT_EQ(!e.callStack().empty(), c.stack != 0) << c.name;
        if (c.text.empty()) {
            // The full record's text, up to its location when the change dropped that.
            const std::wstring head = L"(21000002) gone";
            // Compares the first line of the text alone, as the frames below it hold addresses.
            // With the location dropped that line is "(21000002) gone"; with it kept, the "(at
            // ...)" part follows.
            EXPECT_EQ(e.toString().substr(0, e.toString().find(L"\n")),
                      line == -1 ? head : fullText.substr(0, fullText.find(L"\n")))
                << c.name;
            if (c.stack == 1) {
                EXPECT_EQ(symbolsOf(e.callStack()), symbolsOf(full.callStack())) << c.name;
            }
        } else {
            EXPECT_EQ(e.toString(), c.text) << c.name;
            // Line, file and function come and go together: a line of -1 must mean that both names
            // are empty, and any other line that at least one is filled.
            EXPECT_EQ(e.line() == -1, e.file().empty() && e.function().empty()) << c.name;
        }
    }

    // The flag is the record's own, with or without anything else in it.
    Error flagged;
    flagged.setFlag(true);
    Error copied(flagged);
    EXPECT_TRUE(copied.flag());
    // The flag of full is false, so a true afterwards can only be the target's own.
    copied = full;
    EXPECT_TRUE(copied.flag()) << "assignment leaves the flag";
    copied = Error();
    EXPECT_TRUE(copied.flag());
    // A set flag does not count as an error.
    EXPECT_TRUE(copied.ok());
}

TEST(ErrorRecord, ExpectedRaisesRecordTheLineButNoStack) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers. Each hands back
        // its line because the macro's position is known only inside it.
        void (*raise)(Error&, int& line);
        int code;
    };
    const Case cases[] = {
        {"KD_RAISE_EXPECTED",
         [](Error& e, int& line) {
             line = __LINE__ + 1;
             KD_RAISE_EXPECTED(e, kErrorDigestOpen, L"missing");
         },
         kErrorDigestOpen},
        {"KD_RAISE_ERRNO_EXPECTED",
         [](Error& e, int& line) {
             line = __LINE__ + 1;
             KD_RAISE_ERRNO_EXPECTED(e, kTextStatusFailed, ENOENT);
         },
         21000002},
        {"KD_ERROR_LOCATION_EXPECTED",
         [](Error& e, int& line) {
             // The code is set first, since set() would wipe a location recorded before it.
             e.set(kErrorItemOperation, L"gone");
             line = __LINE__ + 1;
             KD_ERROR_LOCATION_EXPECTED(e);
         },
         kErrorItemOperation},
    };
    for (const Case& c : cases) {
        Error err;
        int line = 0;
        c.raise(err, line);
        EXPECT_EQ(err.code(), c.code) << c.name;
        EXPECT_EQ(err.line(), line) << c.name;
        EXPECT_EQ(err.file(), L"error_record_test.cpp") << c.name;
        EXPECT_TRUE(err.callStack().empty()) << c.name;
        // Without frames the text ends at the closing bracket, with no "CallStacks:" heading.
        EXPECT_EQ(err.toString(), L"(" + std::to_wstring(c.code) + L") " + err.message() +
                                      L" (at '" + err.function() + L"' @error_record_test.cpp:" +
                                      std::to_wstring(line) + L")")
            << c.name;
    }

    // Same code and message as the raise with a stack.
    Error expected, unexpected;
    KD_RAISE_ERRNO_EXPECTED(expected, kTextStatusFailed, ENOENT);
    KD_RAISE_ERRNO(unexpected, kTextStatusFailed, ENOENT);
    // Code and message are compared one by one, as the two raises sit on different lines and their
    // full texts differ.
    EXPECT_EQ(expected.code(), unexpected.code());
    EXPECT_EQ(expected.message(), unexpected.message());
    EXPECT_FALSE(unexpected.callStack().empty());
}

TEST(ErrorRecord, StackTextIsTheSameWhereverItIsFirstAskedFor) {
    Error raised;
    raiseSomething(raised);
    Error copiedBefore(raised);  // copied while only addresses are held
    Error assignedBefore;
    assignedBefore = raised;

    const std::wstring text = raised.toString();
    EXPECT_EQ(assignedBefore.toString(), text);
    // Compared by frames and not by toString(), because the copy has no location to print.
    EXPECT_EQ(copiedBefore.callStack(), raised.callStack());
    Error copiedAfter(raised);
    EXPECT_EQ(copiedAfter.callStack(), raised.callStack());

    // A second location appends its stack after the first; the raising function's frames are
    // the same each time.
    const size_t first = raised.callStack().size();
    raiseSomething(copiedAfter);  // set() drops the old stack
    EXPECT_EQ(symbolsOf(copiedAfter.callStack()), symbolsOf(raised.callStack()));
    KD_ERROR_LOCATION(raised);
    EXPECT_GT(raised.callStack().size(), first);
    KD_ERROR_LOCATION_EXPECTED(raised);
    EXPECT_GT(raised.callStack().size(), first) << "an expected location keeps earlier frames";

    raised.clear();
    EXPECT_TRUE(raised.callStack().empty());
    EXPECT_EQ(raised.toString(), L"(0) ");
}

TEST(ErrorRecord, ThreadsPrintingAndAssigningOneRecordGetOneText) {
    // Every round raises a fresh record, so its first print happens while the threads compete for
    // it, not in an earlier round.
    for (int round = 0; round < 20; ++round) {
        Error raised;
        raiseSomething(raised);
        const Error& shared = raised;
        std::wstring texts[4];
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                // Odd threads print the shared record itself, even ones print an assigned copy.
                // Each writes its own element of texts, which is read after the joins, so no lock
                // is needed.
                if (i % 2) {
                    texts[i] = shared.toString();
                } else {
                    Error assigned;  // an assignment keeps the location too
                    assigned = shared;
                    texts[i] = assigned.toString();
                }
            });
        for (auto& t : threads) t.join();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(texts[i], raised.toString()) << i;
    }
}

TEST(ErrorRecord, BuiltinTexts) {
    // Ids outside the table give an empty text instead of failing.
    EXPECT_TRUE(builtinString(0).empty());
    EXPECT_TRUE(builtinString(33).empty());
    EXPECT_TRUE(builtinString(-1).empty());
    EXPECT_EQ(builtinString(1), L"\u64cd\u4f5c\u5df2\u53d6\u6d88");
    EXPECT_EQ(builtinString(7), L")");
    // Full-width colon on 9, ASCII colon and space on 16, full-width comma on 23.
    EXPECT_EQ(builtinString(9).back(), L'\uff1a');
    EXPECT_EQ(builtinString(16), L"\u6570\u636e\u5e93\u9519\u8bef: ");
    EXPECT_NE(builtinString(23).find(L'\uff0c'), std::wstring::npos);
    EXPECT_EQ(toUtf8(builtinString(31)), "同步变化波动未得到用户确认.");
}

TEST(ErrorRecord, FileErrorsAndSystemTexts) {
    EXPECT_EQ(systemErrorText(2), fromAnsi(strerror(ENOENT)));
    EXPECT_TRUE(systemErrorText(987654).empty());

    struct Case {
        int err;
        int code;
    };
    // The codes are 21000000 plus a system code that is not always the errno value: EACCES and
    // EPERM both become 5, for example.
    const Case cases[] = {{ENOENT, 21000002}, {ENOTDIR, 21000003},   {EACCES, 21000005},
                          {EPERM, 21000005},  {ENOTEMPTY, 21000145}, {EEXIST, 21000183},
                          {ENOSPC, 21000112}, {ECANCELED, 21001235}, {EXDEV, 21000017}};
    for (const Case& c : cases) {
        Error err;
        KD_RAISE_ERRNO(err, 12, c.err);
        EXPECT_EQ(err.code(), c.code) << c.err;
        // The 12 given to the macro picks the built-in text that goes in front. For ENOTEMPTY,
        // 21000145 - 21000000 = 145 selects the system text after it.
        EXPECT_EQ(err.message(), builtinString(12) + systemErrorText(c.code - 21000000)) << c.err;
        // Without this, a code lacking a system text would pass the check above on the prefix
        // alone.
        EXPECT_FALSE(systemErrorText(c.code - 21000000).empty());
        EXPECT_NE(err.line(), -1);
    }
}

TEST(ErrorRecord, TextProviderAndExceptions) {
    // Must come before the provider is set, as it checks the answer given without one.
    EXPECT_TRUE(errorTextOf(83000001).empty());
    setErrorTextProvider(&providerText);
    EXPECT_EQ(errorTextOf(7), L"text of 7");

    try {
        throw InvalidState("TaskQueue had been shutdown.");
    } catch (const Exception& e) {
        // Caught through the base class, so this also shows that the text is reachable from
        // Exception.
        EXPECT_STREQ(e.what(), "TaskQueue had been shutdown.");
    }
    NullPointer np("NO looper provided.");
    NullPointer copy(np);
    EXPECT_STREQ(copy.what(), "NO looper provided.");
    // EXPECT_THROW also accepts types derived from the one named, so these two lines check the
    // base classes.
    EXPECT_THROW(throw PatchAbort("Patch met conflict(s) then abort."), std::exception);
    EXPECT_THROW(throw NotImplement("x"), Exception);
}
