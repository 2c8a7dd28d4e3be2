/*
 * Asks for a PIN or a confirmation by running a pinentry child and speaking the Assuan line
 * protocol over its standard input and output. Pinentry::Run finds and starts the program and
 * wraps its pipes in a ChildChannel. It then greets, hands one request to PinentryConversation and
 * sends BYE. Each command goes through Transact, which writes the command and reads until an OK or
 * ERR line, unescaping data lines into a SecretText. Strings and buffers that carried protocol
 * text are wiped with OPENSSL_cleanse before they are released.
 */
#include "foundation/Pinentry.h"

#include "platform/ChildPipe.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>

namespace {

// ReadLine fails once more than this many bytes are buffered without a newline, so the buffer does
// not keep growing.
constexpr size_t MAX_LINE = 4096;  // a line of the Assuan protocol is at most 1000 bytes
// Compared against the low 16 bits of an ERR line. Either code turns the reply into Cancelled
// instead of Failed.
constexpr unsigned GPG_ERR_CANCELED = 99;
constexpr unsigned GPG_ERR_NOT_CONFIRMED = 114;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool StartsWith(std::string_view line, std::string_view word)
{
    // Matches only a whole first word. "OK" matches "OK" and "OK Pleased" but not "OKAY", and "D"
    // matches "D abc" but not "DATA".
    return line.size() >= word.size() && line.substr(0, word.size()) == word &&
           (line.size() == word.size() || line[word.size()] == ' ');
}

// The lower 16 bits of an "ERR <code> <text>" line carry the error code, the upper its source.
unsigned ErrorCodeOf(std::string_view line)
{
    // substr(3) skips "ERR", and strtoul skips the space and stops at the text. For example, "ERR
    // 83886179 x" gives 83886179 & 0xFFFF = 99, which is Cancelled.
    unsigned long code = std::strtoul(std::string(line.substr(3)).c_str(), nullptr, 10);
    return static_cast<unsigned>(code & 0xFFFF);
}

// The standard input and output of a pinentry child, read line by line with a deadline.
class ChildChannel final : public AssuanChannel {
public:
    ChildChannel(ChildPipe& child, uint32_t timeoutMs) : child(child), timeoutMs(timeoutMs) {}
    ~ChildChannel() override { OPENSSL_cleanse(buffer.data(), buffer.size()); }

    bool WriteLine(std::string_view line) override
    {
        std::string framed;
        framed.reserve(line.size() + 1);
        framed.append(line);
        framed.push_back('\n');
        bool written = child.Write(framed, timeoutMs);
        OPENSSL_cleanse(framed.data(), framed.size());
        return written;
    }

    bool ReadLine(std::string& line) override
    {
        for (;;) {
            size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                // The line is returned without its newline. The consumed bytes are wiped before
                // erase shifts the rest, so no copy of them remains in the buffer's storage.
                line.assign(buffer, 0, end);
                OPENSSL_cleanse(buffer.data(), end + 1);
                buffer.erase(0, end + 1);
                return true;
            }
            if (buffer.size() > MAX_LINE)
                return false;
            char chunk[512];
            long got = child.Read(chunk, sizeof chunk, timeoutMs);
            if (got <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(got));
            OPENSSL_cleanse(chunk, sizeof chunk);
        }
    }

private:
    ChildPipe& child;
    uint32_t timeoutMs;
    std::string buffer;
};

}  // namespace

SecretText::SecretText()
{
    // Append refuses to grow past MAX_SIZE, so the string always fits this first reservation and
    // is never reallocated.
    text.reserve(MAX_SIZE);
}

SecretText::SecretText(std::string_view initial) : SecretText()
{
    Append(initial.substr(0, MAX_SIZE));
}

SecretText::SecretText(const SecretText& other) : SecretText()
{
    text.append(other.text);
}

SecretText& SecretText::operator=(const SecretText& other)
{
    if (this != &other) {
        Clear();
        text.append(other.text);
    }
    return *this;
}

SecretText::~SecretText()
{
    Clear();
}

bool SecretText::Append(std::string_view bytes)
{
    // For example, with 1020 bytes held, appending 5 would make 1025 > 1024. Nothing is added and
    // false is returned.
    if (text.size() + bytes.size() > MAX_SIZE)
        return false;
    text.append(bytes);
    return true;
}

void SecretText::Clear()
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::string AssuanEscape(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Escapes '%', the bytes 0x00 to 0x1F and 0x7F. A newline becomes "%0A", so a value cannot
        // end a command line early.
        if (byte == '%' || byte < 0x20 || byte == 0x7F) {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void AssuanUnescapeInto(std::string_view text, SecretText& out)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded, so "a%25b" gives "a%b". A "%4" at the
        // end, or "%zz", is copied byte by byte.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            char byte = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            out.Append(std::string_view(&byte, 1));
            byte = 0;
            i += 2;
        } else {
            out.Append(text.substr(i, 1));
        }
    }
}

bool PinentryConversation::Greet()
{
    std::string line;
    while (channel.ReadLine(line)) {
        if (StartsWith(line, "OK"))
            return true;
        if (!StartsWith(line, "#") && !StartsWith(line, "S"))
            return false;
    }
    return false;
}

PinentryResult PinentryConversation::Transact(const std::string& command, SecretText* data)
{
    if (!channel.WriteLine(command))
        return PinentryResult::Failed;
    std::string line;
    // Starts as Failed, so a read failure before OK or ERR, or an unexpected line such as INQUIRE,
    // returns Failed.
    PinentryResult result = PinentryResult::Failed;
    while (channel.ReadLine(line)) {
        if (StartsWith(line, "OK")) {
            result = PinentryResult::Ok;
            break;
        }
        if (StartsWith(line, "ERR")) {
            unsigned code = ErrorCodeOf(line);
            result = code == GPG_ERR_CANCELED || code == GPG_ERR_NOT_CONFIRMED ? PinentryResult::Cancelled
                                                                                 : PinentryResult::Failed;
            break;
        }
        if (StartsWith(line, "D")) {
            // The payload starts after "D ", and a bare "D" gives an empty slice. Several D lines
            // are appended in order to the same SecretText.
            if (data)
                AssuanUnescapeInto(std::string_view(line).substr(line.size() > 2 ? 2 : line.size()), *data);
            continue;
        }
        if (StartsWith(line, "S") || StartsWith(line, "#"))
            continue;
        // INQUIRE or anything else: this client has nothing to send back.
        break;
    }
    if (!line.empty())
        OPENSSL_cleanse(line.data(), line.size());
    // On any result other than Ok, the partial data gathered so far is discarded.
    if (result != PinentryResult::Ok && data)
        data->Clear();
    return result;
}

bool PinentryConversation::SetText(const char* command, const std::string& text)
{
    // An empty text sends no command and counts as success, so unset PinRequest fields are
    // skipped.
    if (text.empty())
        return true;
    return Transact(std::string(command) + " " + AssuanEscape(text), nullptr) == PinentryResult::Ok;
}

PinentryResult PinentryConversation::GetPin(const PinRequest& request, SecretText& pin)
{
    pin.Clear();
    if (!SetText("SETTITLE", request.title) || !SetText("SETDESC", request.description) ||
        !SetText("SETPROMPT", request.prompt) || !SetText("SETERROR", request.error))
        return PinentryResult::Failed;
    return Transact("GETPIN", &pin);
}

PinentryResult PinentryConversation::Confirm(const std::string& description)
{
    if (!SetText("SETDESC", description))
        return PinentryResult::Failed;
    return Transact("CONFIRM", nullptr);
}

void PinentryConversation::Bye()
{
    channel.WriteLine("BYE");
}

Pinentry::Pinentry(std::string program, uint32_t timeoutMs)
    : program(program.empty() ? std::string("pinentry") : std::move(program)), timeoutMs(timeoutMs)
{
}

template <typename Ask>
PinentryResult Pinentry::Run(Ask ask) const
{
    std::string path = FindProgram(program);
    if (path.empty())
        return PinentryResult::Failed;
    std::unique_ptr<ChildPipe> child = ChildPipe::Start(path, {});
    if (!child)
        return PinentryResult::Failed;
    PinentryResult result = PinentryResult::Failed;
    {
        ChildChannel channel(*child, timeoutMs);
        PinentryConversation conversation(channel);
        if (conversation.Greet()) {
            result = ask(conversation);
            conversation.Bye();
        }
    }
    // After BYE the child's input is closed and it is given up to 1000 ms to exit. When Wait
    // reports false, the child is killed.
    child->CloseInput();
    if (!child->Wait(1000, nullptr))
        child->Kill();
    return result;
}

PinentryResult Pinentry::GetPin(const PinRequest& request, SecretText& pin) const
{
    return Run([&](PinentryConversation& conversation) { return conversation.GetPin(request, pin); });
}

PinentryResult Pinentry::Confirm(const std::string& description) const
{
    return Run([&](PinentryConversation& conversation) { return conversation.Confirm(description); });
}
