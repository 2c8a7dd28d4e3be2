// The pinentry (Assuan) client: the conversation over an in-memory channel, and a real child.

#include "foundation/Pinentry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A server that answers from a script: each command it receives takes the next answer block.
class ScriptedServer final : public AssuanChannel {
public:
    // The greeting lines go straight into the read queue, so the client reads them before it has
    // written anything; the answer blocks wait until commands arrive.
    ScriptedServer(std::vector<std::string> greeting, std::deque<std::vector<std::string>> answers)
        : pending(greeting.begin(), greeting.end()), answers(std::move(answers))
    {
    }
    bool WriteLine(std::string_view line) override
    {
        // Every written line is kept in order, so a test can compare the whole conversation.
        received.emplace_back(line);
        // Once the script runs out, writes still succeed but queue nothing, so the next ReadLine
        // fails as if the server's stream had ended.
        if (answers.empty())
            return true;
        // One command releases a whole block, so a multi-line answer (status, data, OK) is read as
        // one reply.
        for (const std::string& answer : answers.front())
            pending.push_back(answer);
        answers.pop_front();
        return true;
    }
    bool ReadLine(std::string& line) override
    {
        // Returning false here is how the tests make the stream end, as in the case where data
        // comes without a closing OK.
        if (pending.empty())
            return false;
        line = pending.front();
        pending.pop_front();
        return true;
    }
    std::vector<std::string> received;

private:
    std::deque<std::string> pending;
    std::deque<std::vector<std::string>> answers;
};

TEST(PinentryConversation, GetPinSendsEscapedTextsAndUnescapesTheAnswer)
{
    // One answer block per command: OK for SETTITLE, SETDESC and SETPROMPT, then a status line,
    // two data lines and OK for GETPIN, then OK for BYE. The data unescapes as "12%2534%0A" to
    // "12%34\n" (%25 is '%', %0A a newline), and the client joins it with "56".
    ScriptedServer server({"# a comment", "OK Pleased to meet you"},
                          {{"OK"}, {"OK"}, {"OK"}, {"S PROGRESS 1", "D 12%2534%0A", "D 56", "OK"}, {"OK"}});
    PinentryConversation conversation(server);
    ASSERT_TRUE(conversation.Greet());
    PinRequest request;
    request.title = "PIN";
    // Only '%' and the newline must be escaped on the way out (100% gives 100%25, the newline
    // %0A); quotes and the UTF-8 bytes go through unchanged.
    request.description = "Token \"A\" 100%\nCN=\xe5\xbc\xa0";
    request.prompt = "PIN:";
    SecretText pin;
    EXPECT_EQ(conversation.GetPin(request, pin), PinentryResult::Ok);
    // The S status line adds nothing to the PIN.
    EXPECT_EQ(pin.Text(), "12%34\n56");
    conversation.Bye();
    EXPECT_EQ(server.received, (std::vector<std::string>{"SETTITLE PIN", "SETDESC Token \"A\" 100%25%0ACN=\xe5\xbc\xa0",
                                                          "SETPROMPT PIN:", "GETPIN", "BYE"}));
}

TEST(PinentryConversation, TellsCancelFromFailure)
{
    struct Case {
        const char* name;
        std::vector<std::string> getpinAnswer;
        PinentryResult expected;
    };
    // Only the cancellation error gives Cancelled; any other error, a stream that ends before OK,
    // and an inquiry the client does not answer all give Failed.
    const Case cases[] = {
        {"cancelled", {"ERR 83886179 Operation cancelled <Pinentry>"}, PinentryResult::Cancelled},
        {"timed out", {"ERR 83886142 Timeout <Pinentry>"}, PinentryResult::Failed},
        {"stream ends", {"D 1234"}, PinentryResult::Failed},
        {"inquiry", {"INQUIRE SOMETHING"}, PinentryResult::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With only a description set, the script expects SETDESC and then GETPIN, so an empty
        // title or prompt must not be sent.
        ScriptedServer server({"OK"}, {{"OK"}, c.getpinAnswer});
        PinentryConversation conversation(server);
        ASSERT_TRUE(conversation.Greet());
        PinRequest request;
        request.description = "d";
        // The PIN starts with text so the test proves that every result other than Ok leaves it
        // empty.
        SecretText pin("stale");
        EXPECT_EQ(conversation.GetPin(request, pin), c.expected);
        EXPECT_TRUE(pin.Empty());
    }
    // An ERR greeting makes Greet fail before any command is sent.
    ScriptedServer refusing({"ERR 1 no"}, {});
    EXPECT_FALSE(PinentryConversation(refusing).Greet());
}

TEST(PinentryConversation, ConfirmAnswersConfirmedRefusedOrFailed)
{
    struct Case {
        std::string answer;
        PinentryResult expected;
    };
    // A refusal and a cancellation both count as Cancelled; only other errors count as Failed.
    for (const Case& c : {Case{"OK", PinentryResult::Ok}, Case{"ERR 83886194 Not confirmed", PinentryResult::Cancelled},
                          Case{"ERR 83886179 cancelled", PinentryResult::Cancelled},
                          Case{"ERR 83886081 General error", PinentryResult::Failed}}) {
        SCOPED_TRACE(c.answer);
        ScriptedServer server({"OK"}, {{"OK"}, {c.answer}});
        PinentryConversation conversation(server);
        ASSERT_TRUE(conversation.Greet());
        EXPECT_EQ(conversation.Confirm("Allow https://a.example to sign?"), c.expected);
        // Confirm puts the question in SETDESC, the first command, and sends CONFIRM last.
        EXPECT_EQ(server.received.back(), "CONFIRM");
        EXPECT_EQ(server.received.front(), "SETDESC Allow https://a.example to sign?");
    }
}

TEST(SecretText, KeepsItsBoundAndCopies)
{
    SecretText secret("abc");
    EXPECT_TRUE(secret.Append("def"));
    // "abcdef" plus MAX_SIZE characters goes over the bound, so Append refuses and keeps nothing
    // of the new text.
    EXPECT_FALSE(secret.Append(std::string(SecretText::MAX_SIZE, 'x')));
    EXPECT_EQ(secret.Text(), "abcdef");
    // The copy keeps its own text, so clearing the original leaves it whole.
    SecretText copy = secret;
    secret.Clear();
    EXPECT_TRUE(secret.Empty());
    EXPECT_EQ(copy.Text(), "abcdef");
}

// A pinentry program run as a child: answers, cancels, or is missing.
TEST(Pinentry, RunsTheProgramOverItsStandardInputAndOutput)
{
    // The pid in the folder name keeps parallel runs of this test apart.
    const std::string folder = std::filesystem::temp_directory_path() / ("ivy-pinentry-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/pinentry";
    // printf turns %% into %, so the script sends "D s%25cret", which the client unescapes to
    // "s%cret"; GETPIN switches to cancelling once the cancel file exists, and CONFIRM is always
    // refused.
    std::ofstream(program) << "#!/bin/sh\necho 'OK ready'\nwhile read -r line; do\n"
                              "  case \"$line\" in\n"
                              "    GETPIN) if [ -f " << folder << "/cancel ]; then echo 'ERR 83886179 cancelled';"
                              " else printf 'D s%%25cret\\nOK\\n'; fi ;;\n"
                              "    CONFIRM) echo 'ERR 83886194 Not confirmed' ;;\n"
                              "    BYE) echo OK; exit 0 ;;\n"
                              "    *) echo OK ;;\n  esac\ndone\n";
    // The script needs the execute bit to be run as a program.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    Pinentry pinentry(program, 5000);
    PinRequest request;
    request.description = "Enter the PIN";
    SecretText pin;
    EXPECT_EQ(pinentry.GetPin(request, pin), PinentryResult::Ok);
    EXPECT_EQ(pin.Text(), "s%cret");
    EXPECT_EQ(pinentry.Confirm("Sign?"), PinentryResult::Cancelled);
    // The same running script now cancels GETPIN, with no restart.
    std::ofstream(folder + "/cancel") << "";
    EXPECT_EQ(pinentry.GetPin(request, pin), PinentryResult::Cancelled);
    // A program that cannot be run gives Failed.
    EXPECT_EQ(Pinentry(folder + "/missing").GetPin(request, pin), PinentryResult::Failed);
    std::filesystem::remove_all(folder);
}

}  // namespace
