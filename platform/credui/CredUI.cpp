#include "platform/credui/CredUI.h"
#include "platform/credui/Consent.h"
#include "platform/credui/PromptText.h"

#include "platform/Internal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The Assuan error code of a cancelled prompt carries GPG_ERR_CANCELED (99) in its low 16 bits.
constexpr unsigned long assuanCanceled = 99;
// GPG_ERR_NOT_CONFIRMED (114): the "not OK" answer of a prompt with a third button.
constexpr unsigned long assuanNotConfirmed = 114;
// An Assuan line the prompt program sends holds at most 1000 characters before its line end.
constexpr std::size_t maxLine = 1000;
constexpr std::size_t readChunk = 512;

// Zeroes a text that held (part of) a PIN, over its whole buffer (what lies past its end may be a
// copy left by an erase), and empties it; the buffer is kept for the next use.
void wipe(std::string& text)
{
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Appends the percent-decoded data of a "D " line.
bool appendUnescaped(const std::string& line, std::size_t from, std::string& out)
{
    for (std::size_t i = from; i < line.size(); ++i) {
        if (line[i] != '%') {
            out += line[i];
            continue;
        }
        const int byte = Qeth::Platform::hexByteAt(line, i + 1);
        if (byte < 0) return false;
        out += static_cast<char>(byte);
        i += 2;
    }
    return true;
}

// One conversation with a started pinentry over a socket that is its standard input and output.
// Every text that may hold the PIN has its room reserved before anything is read, and a line too
// long for the protocol ends the conversation: none of them ever grows, so no copy of the PIN is
// left behind in freed memory.
class Conversation {
public:
    explicit Conversation(int fd) : fd(fd) { pending.reserve(maxLine + 1 + readChunk); }
    ~Conversation() { wipe(pending); }

    bool send(const std::string& line)
    {
        std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its end, into a line with room for maxLine characters; false at the
    // end of the stream and for a line longer than that.
    bool readLine(std::string& line)
    {
        wipe(line);
        for (;;) {
            const std::size_t end = pending.find('\n');
            if (end != std::string::npos) {
                if (end > maxLine) return false;
                line.assign(pending, 0, end);
                OPENSSL_cleanse(pending.data(), end + 1);
                pending.erase(0, end + 1);
                return true;
            }
            if (pending.size() > maxLine) return false;
            char buffer[readChunk];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                OPENSSL_cleanse(buffer, sizeof buffer);
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            OPENSSL_cleanse(buffer, sizeof buffer);
        }
    }

    enum class Answer { ok, error, broken };

    // Reads up to the closing OK or ERR; "D" lines are decoded into data, as far as its reserved
    // room goes; status and comment lines are passed over. errorCode receives the number of an
    // ERR line.
    Answer readAnswer(std::string* data, unsigned long& errorCode)
    {
        std::string line;
        line.reserve(maxLine);
        Answer answer = Answer::broken;
        while (readLine(line)) {
            if (line == "OK" || line.rfind("OK ", 0) == 0) {
                answer = Answer::ok;
                break;
            }
            if (line.rfind("ERR", 0) == 0) {
                errorCode = std::strtoul(line.c_str() + 3, nullptr, 10);
                answer = Answer::error;
                break;
            }
            if (line.rfind("D ", 0) == 0) {
                if (data == nullptr || data->size() + (line.size() - 2) > data->capacity() ||
                    !appendUnescaped(line, 2, *data))
                    break;
                continue;
            }
            if (line.rfind("S ", 0) == 0 || line.rfind("#", 0) == 0 || line.empty()) continue;
            break;
        }
        wipe(line);
        return answer;
    }

private:
    int fd;
    std::string pending;
};

// The prompt program, started with its standard input and output on one end of a socket pair.
class PromptProgram {
public:
    // False (with a Windows error) when it cannot be started.
    bool start(DWORD& error)
    {
        const char* configured = std::getenv("QETH_PINENTRY");
        const std::string program = configured != nullptr && *configured != '\0' ? configured : "pinentry";
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
            error = ERROR_GEN_FAILURE;
            return false;
        }
        child = ::fork();
        if (child < 0) {
            ::close(sockets[0]);
            ::close(sockets[1]);
            error = ERROR_GEN_FAILURE;
            return false;
        }
        if (child == 0) {
            const int nullDevice = ::open("/dev/null", O_WRONLY);
            if (::dup2(sockets[1], 0) < 0 || ::dup2(sockets[1], 1) < 0) ::_exit(126);
            if (nullDevice >= 0) ::dup2(nullDevice, 2);
            ::execlp(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(sockets[1]);
        socket = sockets[0];
        return true;
    }

    int descriptor() const { return socket; }

    // Closes the conversation and waits for the program; a program that could not be run turns
    // ERROR_GEN_FAILURE into ERROR_FILE_NOT_FOUND.
    DWORD finish(DWORD result)
    {
        ::close(socket);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (result == ERROR_GEN_FAILURE && WIFEXITED(status) && WEXITSTATUS(status) == 127) return ERROR_FILE_NOT_FOUND;
        return result;
    }

private:
    pid_t child = -1;
    int socket = -1;
};

// Reads the greeting and sets the prompt's texts. A pinentry that does not know one of these
// commands still asks: their errors are not fatal.
bool describe(Conversation& talk, const std::vector<std::string>& commands)
{
    unsigned long code = 0;
    if (talk.readAnswer(nullptr, code) != Conversation::Answer::ok) return false;
    for (const std::string& command : commands) {
        if (!talk.send(command)) return false;
        if (talk.readAnswer(nullptr, code) == Conversation::Answer::broken) return false;
    }
    return true;
}

// Runs the conversation; the PIN lands in pin.
DWORD converse(Conversation& talk, const std::string& title, const std::string& description, std::string& pin)
{
    unsigned long code = 0;
    if (!describe(talk, {Qeth::Platform::assuanLine("SETTITLE", title), Qeth::Platform::assuanLine("SETDESC", description),
                         "SETPROMPT PIN:"}) ||
        !talk.send("GETPIN"))
        return ERROR_GEN_FAILURE;
    const Conversation::Answer answer = talk.readAnswer(&pin, code);
    if (answer == Conversation::Answer::error && (code & 0xFFFF) == assuanCanceled) return ERROR_CANCELLED;
    if (answer != Conversation::Answer::ok) return ERROR_GEN_FAILURE;
    talk.send("BYE");
    return NO_ERROR;
}

bool actingOnCommand = false;

}  // namespace

namespace Qeth::Platform {

void setActingOnUsersCommand(bool acting) { actingOnCommand = acting; }

DWORD askUserToConfirm(const std::string& title, const std::string& description, const std::string& yes,
                       const std::string& no)
{
    if (actingOnCommand) return NO_ERROR;
    PromptProgram prompt;
    DWORD result = ERROR_GEN_FAILURE;
    if (!prompt.start(result)) return result;
    {
        Conversation talk(prompt.descriptor());
        unsigned long code = 0;
        if (describe(talk, {assuanLine("SETTITLE", title), assuanLine("SETDESC", description), assuanLine("SETOK", yes),
                            assuanLine("SETCANCEL", no)}) &&
            talk.send("CONFIRM")) {
            const Conversation::Answer answer = talk.readAnswer(nullptr, code);
            if (answer == Conversation::Answer::ok) result = NO_ERROR;
            // Cancelled, or "not confirmed" where the prompt has a third button.
            else if (answer == Conversation::Answer::error &&
                     ((code & 0xFFFF) == assuanCanceled || (code & 0xFFFF) == assuanNotConfirmed))
                result = ERROR_CANCELLED;
            if (answer != Conversation::Answer::broken) talk.send("BYE");
        }
    }
    return prompt.finish(result);
}

}  // namespace Qeth::Platform

DWORD CredUIPromptForCredentialsA(PCREDUI_INFOA uiInfo, PCSTR targetName, void*, DWORD, PSTR userName,
                                  ULONG userNameSize, PSTR password, ULONG passwordSize, BOOL* save, DWORD)
{
    if (password == nullptr || passwordSize == 0 || (userName == nullptr && userNameSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    // The password buffer holds nothing but the answer: zeroed first, so a failure leaves zeros.
    OPENSSL_cleanse(password, passwordSize);
    if (save != nullptr) *save = FALSE;
    // The caption and the message are the caller's own texts; the target and the user name (a
    // reader's or a token's name) may come from outside and are shown as text.
    std::string title = uiInfo != nullptr && uiInfo->pszCaptionText != nullptr ? uiInfo->pszCaptionText
                        : targetName != nullptr ? Qeth::Platform::shownText(targetName)
                                                : "";
    std::string description = uiInfo != nullptr && uiInfo->pszMessageText != nullptr ? uiInfo->pszMessageText : "";
    if (userName != nullptr && userNameSize != 0) {
        const std::string user(userName, ::strnlen(userName, userNameSize));
        if (!user.empty()) description += (description.empty() ? "" : "\n") + Qeth::Platform::shownText(user);
    }

    PromptProgram prompt;
    DWORD result = ERROR_GEN_FAILURE;
    if (!prompt.start(result)) {
        SetLastError(result);
        return result;
    }
    std::string pin;
    pin.reserve(std::max<std::size_t>(passwordSize, maxLine));
    {
        Conversation talk(prompt.descriptor());
        result = converse(talk, title, description, pin);
    }
    result = prompt.finish(result);

    if (result == NO_ERROR) {
        if (pin.size() + 1 > passwordSize) {
            OPENSSL_cleanse(password, passwordSize);
            result = ERROR_INSUFFICIENT_BUFFER;
        } else {
            std::memcpy(password, pin.data(), pin.size());
            password[pin.size()] = '\0';
        }
    }
    wipe(pin);
    SetLastError(result);
    return result;
}
