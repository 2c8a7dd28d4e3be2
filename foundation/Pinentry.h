#pragma once
// Asking the session user through a pinentry program (the Assuan protocol over its standard
// input and output): a PIN, or a yes/no confirmation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A secret (a PIN) whose bytes are wiped when it is dropped or replaced. Its storage is
// reserved up front so that appending never leaves a stale copy behind.
class SecretText {
public:
    static constexpr size_t MAX_SIZE = 1024;

    SecretText();
    explicit SecretText(std::string_view text);
    SecretText(const SecretText& other);
    SecretText& operator=(const SecretText& other);
    ~SecretText();

    const std::string& Text() const { return text; }
    const char* CStr() const { return text.c_str(); }
    bool Empty() const { return text.empty(); }
    // False (and nothing added) when the secret would grow beyond MAX_SIZE.
    bool Append(std::string_view bytes);
    void Clear();

private:
    std::string text;
};

// Assuan percent-escaping: "%", CR, LF and the other control bytes become %XX.
std::string AssuanEscape(std::string_view text);
// The reverse; a malformed escape stays as it stands.
void AssuanUnescapeInto(std::string_view text, SecretText& out);

// One line-based conversation with an Assuan server. Lines travel without their "\n".
class AssuanChannel {
public:
    virtual ~AssuanChannel() = default;
    virtual bool WriteLine(std::string_view line) = 0;
    // False at the end of the stream, on an error or a time-out.
    virtual bool ReadLine(std::string& line) = 0;
};

enum class PinentryResult {
    Ok,         // a PIN was given, or the user confirmed
    Cancelled,  // the user cancelled or refused
    Failed,     // no pinentry, or it broke off or answered out of protocol
};

struct PinRequest {
    std::string title;
    std::string description;
    std::string prompt;
    std::string error;  // shown above the entry (a wrong PIN before); empty: none
};

// The pinentry commands over an open channel: the greeting first, then any number of
// requests, then BYE.
class PinentryConversation {
public:
    explicit PinentryConversation(AssuanChannel& channel) : channel(channel) {}
    // Reads the server's greeting ("OK ...").
    bool Greet();
    PinentryResult GetPin(const PinRequest& request, SecretText& pin);
    PinentryResult Confirm(const std::string& description);
    void Bye();

private:
    // Sends a command and reads to its final OK/ERR; data lines are unescaped into `data`
    // when it is given. Status and comment lines are skipped.
    PinentryResult Transact(const std::string& command, SecretText* data);
    bool SetText(const char* command, const std::string& text);

    AssuanChannel& channel;
};

// A pinentry program started for each request.
class Pinentry {
public:
    static constexpr uint32_t DEFAULT_TIMEOUT_MS = 5 * 60 * 1000;

    // `program`: a path or a name looked up on $PATH; empty means "pinentry".
    explicit Pinentry(std::string program, uint32_t timeoutMs = DEFAULT_TIMEOUT_MS);

    PinentryResult GetPin(const PinRequest& request, SecretText& pin) const;
    PinentryResult Confirm(const std::string& description) const;

private:
    template <typename Ask>
    PinentryResult Run(Ask ask) const;

    std::string program;
    uint32_t timeoutMs;
};
