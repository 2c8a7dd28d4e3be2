// The administrator tool against real endpoints.

#include "platform/Session.h"
#include "ipc/PipeIpc.h"

#include "IpcTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Runs the tool through the shell with standard error merged into the output, so error messages
// can be searched for. Arguments are not quoted here, so a case that needs spaces quotes them
// itself. exitCode stays -1 when popen fails or the tool does not exit normally.
ToolRun RunTool(const std::string& arguments)
{
    ToolRun run;
    std::string command = std::string(IVY_PIPE_SEND) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        run.output.append(chunk, n);
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PipeSendTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv(kAssignedSessionVariable);
        // Answers with the payload reversed, so the tool's reply shows that the bytes made the
        // round trip: "hello" comes back as "olleh".
        recorder.answer = [](const ipctest::ReceivedFrame& frame) {
            return std::string(frame.payload.rbegin(), frame.payload.rend());
        };
        endpoint.SetObjectId(7001);
        ASSERT_EQ(endpoint.Start(&ipctest::Recorder::Callback, &recorder, 4000, 1), 0u);
    }
    ipctest::TempStateRoot root;
    ipctest::Recorder recorder;
    CPipeIpc endpoint;
};

}  // namespace

TEST_F(PipeSendTool, RequestPrintsAcknowledgementAndReply)
{
    // Spaces and a colon both act as separators, giving the five bytes of "hello"; the reply is
    // printed reversed as 6f 6c 6c 65 68.
    ToolRun run = RunTool("--object 7001 --hex '68 65 6c:6c 6f'");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("acknowledgement: kind=2 isRequest=0 senderSession=0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("result: 0x00000000"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("reply: 5 bytes"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" 6f 6c 6c 65 68"), std::string::npos) << run.output;
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Frames()[0].payload, "hello");
}

TEST_F(PipeSendTool, AnsweredMessageAndFilePayload)
{
    std::string file = (root.path / "payload.bin").string();
    // The payload holds a zero byte, so a tool that read the file as a C string would send only
    // "ab".
    std::ofstream(file, std::ios::binary) << std::string("ab\0cd", 5);
    // Kind 1 is an answered message: the tool prints the answer rather than a reply, and the
    // reversed payload shows as 64 63 00 62 61.
    ToolRun run = RunTool("--object 7001 --kind 1 --file " + file);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("acknowledgement: kind=1 isRequest=0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("answer: 5 bytes"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" 64 63 00 62 61"), std::string::npos) << run.output;
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Frames()[0].payload, std::string("ab\0cd", 5));
    EXPECT_EQ(recorder.Frames()[0].header.kind, PIPE_KIND_ANSWERED_MESSAGE);
}

TEST_F(PipeSendTool, FailuresAndUsage)
{
    struct Case {
        const char* arguments;
        int exitCode;
        const char* expected;
    };
    // Exit code 0 for help, 1 when the frame cannot be delivered (object 7999 has no endpoint
    // here), and 2 for every usage error found while parsing the arguments.
    const Case cases[] = {
        {"--help", 0, "Usage: IVYPipeSend"},
        {"--object 7999 --kind 0 --hex 00", 1, "result: 0x00000002"},
        {"--object 7999", 1, "result: 0x00000002"},
        {"--kind 0 --hex 00", 2, "--object is required"},
        {"--object 7001 --kind 4", 2, "needs --sequence"},
        {"--object 7001 --hex abc", 2, "bad or missing value for --hex"},
        {"--object 7001 --kind 5", 2, "bad or missing value for --kind"},
        {"--object 70000", 2, "bad or missing value for --object"},
        {"--object 7001 --file /nonexistent/payload", 2, "bad or missing value for --file"},
        {"--object 7001 --bogus 1", 2, "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.arguments << "\n" << run.output;
    }
    // Every case that names object 7001 stops at argument checking, so the endpoint must have
    // received nothing.
    EXPECT_TRUE(recorder.Frames().empty());
}
