// IVYPipeSend: sends one frame to a pipe endpoint and prints its acknowledgement and any
// answer. For administrators who diagnose the IPC between the service and its copies.

#include "foundation/SmartBuffer.h"
#include "ipc/PipeIpc.h"
#include "platform/WholeFile.h"
#include "platform/LocalPipe.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Printed to standard output for --help and to standard error after a usage error.
const char kUsage[] =
    "Usage: IVYPipeSend --object N [--session N] [--kind K] [--sequence N]\n"
    "                   [--hex HEX | --file PATH] [--timeout MS] [--wait MS]\n"
    "\n"
    "Sends one frame to the pipe endpoint (session, object) and prints the\n"
    "acknowledgement and any answer.\n"
    "\n"
    "  --object N     destination object id (1..65535), required\n"
    "  --session N    destination session id (default 0; 65535: every session)\n"
    "  --kind K       0 message, 1 message answered with a kind-0 message,\n"
    "                 2 request answered with a kind-4 reply (default), 3 message to\n"
    "                 every session, 4 reply (with --sequence)\n"
    "  --sequence N   sequence number of a kind-4 reply\n"
    "  --hex HEX      payload as hexadecimal digits (blanks and colons ignored)\n"
    "  --file PATH    payload read from a file\n"
    "  --timeout MS   time-out of the transfer and of a request's reply (default 10000)\n"
    "  --wait MS      how long kind 1 waits for its answer (default 2000)\n"
    "  --help         this text\n"
    "\n"
    "Exit status: 0 when the frame was acknowledged with result 0 (and a request got\n"
    "its reply), 1 on failure, 2 on a usage error.\n";

// Filled by ParseOptions; defaults follow the usage text: session 0, a kind-2 request, a 10000 ms
// transfer time-out and a 2000 ms answer wait. An empty payload sends no bytes.
struct Options {
    uint32_t session = 0;
    uint32_t object = 0;
    uint32_t kind = PIPE_KIND_REQUEST;
    uint32_t sequence = 0;
    uint32_t timeoutMs = 10000;
    uint32_t waitMs = 2000;
    std::vector<uint8_t> payload;
};

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal: "0x10" and "16" give 16, "010"
// gives 8. Empty text, trailing characters, overflow reported through errno, a leading minus and
// values above maximum are refused, and *out is only written on success.
bool ParseNumber(const char* text, uint32_t maximum, uint32_t* out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > maximum)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Blanks, colons, tabs and newlines are skipped; any other non-hex character or an odd digit count
// fails before *out is touched. Example: "de:ad be" collects "deadbe" and yields 0xde, 0xad, 0xbe.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t' || c == '\n')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// nullopt with a message on standard error when the command line is not usable.
std::optional<Options> ParseOptions(int argc, char** argv, bool* help)
{
    // Each option takes the next argument as its value and the loop then skips it. --help or -h
    // seen before any bad option ends parsing and sets *help.
    Options options;
    bool haveObject = false, haveSequence = false, havePayload = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            *help = true;
            return std::nullopt;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        // A missing value leaves ok false and falls through to the shared error message below.
        if (!ok) {
        } else if (name == "--object") {
            // Object 0 is refused; the 0xFFFF bound keeps the later cast to uint16_t exact.
            ok = ParseNumber(value, 0xFFFF, &options.object) && options.object != 0;
            haveObject = true;
        } else if (name == "--session") {
            ok = ParseNumber(value, 0xFFFF, &options.session);
        } else if (name == "--kind") {
            ok = ParseNumber(value, 4, &options.kind);
        } else if (name == "--sequence") {
            ok = ParseNumber(value, 0xFFFFFFFF, &options.sequence);
            haveSequence = true;
        } else if (name == "--timeout") {
            ok = ParseNumber(value, 0x7FFFFFFF, &options.timeoutMs);
        } else if (name == "--wait") {
            ok = ParseNumber(value, 0x7FFFFFFF, &options.waitMs);
        } else if (name == "--hex") {
            // havePayload is tested first, so a second --hex or --file is refused whichever came
            // first.
            ok = !havePayload && ParseHex(value, &options.payload);
            havePayload = true;
        } else if (name == "--file") {
            // The file is not read when a payload is already set.
            std::optional<std::string> bytes = havePayload ? std::nullopt : ReadWholeFile(value);
            ok = bytes.has_value();
            if (ok)
                options.payload.assign(bytes->begin(), bytes->end());
            havePayload = true;
        } else {
            std::fprintf(stderr, "IVYPipeSend: unknown option %s\n", name.c_str());
            return std::nullopt;
        }
        if (!ok) {
            std::fprintf(stderr, "IVYPipeSend: bad or missing value for %s\n", name.c_str());
            return std::nullopt;
        }
        ++i;
    }
    if (!haveObject) {
        std::fprintf(stderr, "IVYPipeSend: --object is required\n");
        return std::nullopt;
    }
    // Checked after the loop, so --sequence may come before or after --kind.
    if (options.kind == PIPE_KIND_REPLY && !haveSequence) {
        std::fprintf(stderr, "IVYPipeSend: a kind-4 reply needs --sequence\n");
        return std::nullopt;
    }
    // Checked here so an oversized payload fails as a usage error with exit status 2.
    if (options.payload.size() > PIPE_MAX_PAYLOAD_LENGTH) {
        std::fprintf(stderr, "IVYPipeSend: the payload is larger than %u bytes\n", PIPE_MAX_PAYLOAD_LENGTH);
        return std::nullopt;
    }
    return options;
}

// Turns a result into a short phrase for PrintResult; any code not listed is called a system
// error.
const char* DescribeResult(uint32_t result)
{
    switch (result) {
    case 0:
        return "ok";
    case PIPE_ERROR_FILE_NOT_FOUND:
        return "no endpoint listens under that name";
    case PIPE_ERROR_ACCESS_DENIED:
        return "access denied";
    case PIPE_ERROR_BUSY:
        return "every instance of the endpoint is busy";
    case PIPE_ERROR_NOT_CONNECTED:
        return "the connection went away";
    case PIPE_E_NO_NAME:
        return "no pipe name could be made";
    case PIPE_E_SHORT_HEADER:
        return "short header";
    case PIPE_E_SHORT_PAYLOAD:
        return "short payload";
    case PIPE_E_REPLY_TIMEOUT:
        return "no reply within the time-out";
    case PIPE_E_SENDER_NOT_READY:
        return "the sending endpoint did not come up";
    case PIPE_E_REPLY_WAIT_FAILED:
        return "waiting for the reply failed";
    case PIPE_E_NOT_READY:
        return "the endpoint did not become ready";
    default:
        return "system error";
    }
}

// Hex dump of 16 bytes per row: offset, hex bytes, then printable ASCII (0x20 to 0x7E) with other
// bytes shown as '.'. A short last row gets three spaces per missing byte so its text column lines
// up; 20 bytes give rows at 0 and 0x10, the second with 4 bytes and 12 pads.
void PrintBytes(const char* title, const uint8_t* bytes, size_t size)
{
    std::printf("%s: %zu bytes\n", title, size);
    for (size_t row = 0; row < size; row += 16) {
        std::printf("  %08zx ", row);
        for (size_t i = row; i < row + 16; ++i) {
            if (i < size)
                std::printf(" %02x", bytes[i]);
            else
                std::printf("   ");
        }
        std::printf("  ");
        for (size_t i = row; i < row + 16 && i < size; ++i)
            std::putchar(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
        std::putchar('\n');
    }
}

// Prints the header fields, then the header as SerializeFrameHeader lays it out, so both views can
// be compared.
void PrintAcknowledgement(const stPipeFrameHeader& ack)
{
    std::printf("acknowledgement: kind=%u isRequest=%u senderSession=%u senderObject=%u senderListens=%u "
                "result=0x%08X payloadLength=%u sequence=%u\n",
                ack.kind, ack.isRequest, ack.senderSession, ack.senderObject, ack.senderListens,
                static_cast<uint32_t>(ack.result), ack.payloadLength, ack.sequence);
    uint8_t bytes[PIPE_FRAME_HEADER_SIZE];
    SerializeFrameHeader(ack, bytes);
    std::printf("acknowledgement bytes:");
    for (uint8_t byte : bytes)
        std::printf(" %02x", byte);
    std::putchar('\n');
}

// Collects the kind-0 answer to a kind-1 message.
struct AnswerCatcher {
    // Guards received and payload, which the endpoint's worker writes and main reads.
    std::mutex lock;
    std::condition_variable arrived;
    bool received = false;
    std::vector<uint8_t> payload;

    // Registered only for kind 1. Frames of other kinds are ignored; only the first answer's bytes
    // are kept, and received is set even for a frame without data, so an empty answer still ends
    // the wait in main. notify_all runs after the guard is released.
    static int Callback(const stPipeFrameHeader* header, const uint8_t* data, uint32_t size, IBuffer*, void* context)
    {
        auto* self = static_cast<AnswerCatcher*>(context);
        if (header->kind != PIPE_KIND_MESSAGE)
            return 0;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            if (!self->received && data)
                self->payload.assign(data, data + size);
            self->received = true;
        }
        self->arrived.notify_all();
        return 0;
    }
};

void PrintResult(uint32_t result)
{
    std::printf("result: 0x%08X (%u, %s)\n", result, result, DescribeResult(result));
}

}  // namespace

// Exits 0 for help, 2 for a usage error with the usage text on standard error, otherwise 0 or 1
// from the transfer.
int main(int argc, char** argv)
{
    bool help = false;
    std::optional<Options> parsed = ParseOptions(argc, argv, &help);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parsed) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const Options& options = *parsed;
    // The casts keep every value, since ParseNumber limited session and object to 0xFFFF.
    const uint16_t session = static_cast<uint16_t>(options.session);
    const uint16_t object = static_cast<uint16_t>(options.object);
    // An empty payload is passed as a null pointer with size 0.
    const uint8_t* data = options.payload.empty() ? nullptr : options.payload.data();
    const uint32_t size = static_cast<uint32_t>(options.payload.size());

    AnswerCatcher catcher;  // outlives the endpoint, whose worker may still call into it
    CPipeIpc endpoint;
    CSmartBuffer reply;
    stPipeFrameHeader ack;
    ack.isRequest = 1;  // becomes 0 once an acknowledgement arrived
    uint32_t result = 0;

    // Kind 2 goes through SendRequest, which waits up to the time-out for the kind-4 reply; reply
    // bytes are printed only on result 0. This path returns before the every-session check below.
    if (options.kind == PIPE_KIND_REQUEST) {
        result = endpoint.SendRequest(session, object, data, size, &reply, options.timeoutMs, &ack);
        if (ack.isRequest == 0)
            PrintAcknowledgement(ack);
        PrintResult(result);
        if (result == 0)
            PrintBytes("reply", reply.GetData(), reply.GetSize());
        return result == 0 ? 0 : 1;
    }

    if (options.kind == PIPE_KIND_ANSWERED_MESSAGE) {
        // The answer comes back to this program's own endpoint.
        result = endpoint.Start(&AnswerCatcher::Callback, &catcher, options.timeoutMs, 0);
        if (result != 0) {
            std::fprintf(stderr, "IVYPipeSend: could not open an endpoint for the answer\n");
            PrintResult(result);
            return 1;
        }
    }
    // With the every-session id, kind 4 goes out through SendReply and kinds 0, 1 and 3 through
    // Broadcast, so the printed line names kind 3 for them; no acknowledgement is printed on this
    // path.
    if (session == PIPE_ALL_SESSIONS) {
        const bool sendsReply = options.kind == PIPE_KIND_REPLY;
        result = sendsReply ? endpoint.SendReply(session, object, options.sequence, data, size)
                           : endpoint.Broadcast(object, data, size);
        std::printf("sent a kind-%u frame to every session where object %u listens\n",
                    sendsReply ? PIPE_KIND_REPLY : PIPE_KIND_BROADCAST, object);
        PrintResult(result);
        return result == 0 ? 0 : 1;
    }
    // Remaining kinds go to one session through Transact: ack carries kind and sequence in and
    // comes back as the acknowledgement, its isRequest of 0 showing that one arrived.
    ack.kind = options.kind;
    ack.sequence = options.kind == PIPE_KIND_REPLY ? options.sequence : 0;
    result = endpoint.Transact(session, object, &ack, data, size, &reply, options.timeoutMs);
    if (ack.isRequest == 0)
        PrintAcknowledgement(ack);
    PrintResult(result);
    if (result != 0)
        return 1;
    // Kind 1 then waits up to --wait ms; the predicate also catches an answer that arrived before
    // the wait began. A missing answer is printed but leaves the exit status at 0.
    if (options.kind == PIPE_KIND_ANSWERED_MESSAGE) {
        std::unique_lock<std::mutex> guard(catcher.lock);
        if (catcher.arrived.wait_for(guard, std::chrono::milliseconds(options.waitMs), [&] { return catcher.received; }))
            PrintBytes("answer", catcher.payload.data(), catcher.payload.size());
        else
            std::printf("no answer within %u ms\n", options.waitMs);
    }
    return 0;
}
