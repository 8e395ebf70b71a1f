/*
 * Registers or unregisters the program as a browser native-messaging host and, per user only, as
 * the desktop's handler for the tarvosecure scheme. RunRegistration picks Register or Unregister
 * from the arguments. Register checks the host name and the configured extension ids, fills a
 * manifest template with the name and this program's path, and writes one manifest per browser
 * folder through WriteInPlace. Unregister removes a manifest only when it names this host and
 * program, and the .desktop file and mimeapps line only when they match what Register writes.
 */
#include "app/registration.h"

#include <jansson.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "foundation/dslog.h"
#include "launch/extensionroute.h"
#include "platform/deployment.h"
#include "platform/paths.h"

namespace {

constexpr const char* kModule = "Orvel::Registration";
constexpr const char* kTemplateName = "native-messaging-host.json";

using JsonRef = std::unique_ptr<json_t, void (*)(json_t*)>;

// Picks which id list a folder's manifest gets and the key it goes under.
enum class Browser { Chrome, Firefox };

struct HostFolder {
    Browser kind;
    std::string path;
};

// System folders go through SystemPath; per-user folders sit under the home folder. With no home,
// no folders are returned, so Register and Unregister touch no manifest and still return 0 for
// them.
std::vector<HostFolder> Folders(bool system) {
    if (system) {
        return {
            {Browser::Chrome, tarvo::paths::SystemPath("/etc/opt/chrome/native-messaging-hosts")},
            {Browser::Chrome, tarvo::paths::SystemPath("/etc/chromium/native-messaging-hosts")},
            {Browser::Firefox,
             tarvo::paths::SystemPath("/usr/lib/mozilla/native-messaging-hosts")}};
    }
    const std::string home = tarvo::paths::HomeDirectory();
    if (home.empty()) {
        return {};
    }
    return {{Browser::Chrome, home + "/.config/google-chrome/NativeMessagingHosts"},
            {Browser::Chrome, home + "/.config/chromium/NativeMessagingHosts"},
            {Browser::Firefox, home + "/.mozilla/native-messaging-hosts"}};
}

// Splits the setting at commas, spaces and tabs, dropping empty pieces: "a, b,,c" gives {"a", "b",
// "c"}; an empty setting gives none. The "," added to the text flushes the last id.
std::vector<std::string> Ids(const char* key) {
    const std::string text = tarvo::deployment::Get("BrowserExtension", key);
    std::vector<std::string> ids;
    std::string id;
    for (const char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!id.empty()) {
                ids.push_back(id);
            }
            id.clear();
        } else {
            id += c;
        }
    }
    return ids;
}

// Empty when the link cannot be read; Register then refuses to go on.
std::string ProgramPath() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

// Writes text to path through a temporary file in the same folder, so a
// browser never reads half a manifest.
bool WriteInPlace(const std::string& path, const std::string& text) {
    // The temporary file sits next to path so that the rename replaces it in one step on the same
    // file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return false;
    }
    // mkstemp makes the file 0600; 0644 lets the browser read it. A short write counts as a
    // failure.
    bool ok = fchmod(fd, 0644) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close runs even after a failed write, so the descriptor is never left open.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file goes and the file at path stays as it was.
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}

// A manifest is ours when it names this host and this program.
bool IsOurs(const std::string& path, const std::string& hostName, const std::string& program) {
    // A missing or unparseable file gives null here, so it is never counted as ours.
    JsonRef value(json_load_file(path.c_str(), 0, nullptr), json_decref);
    const json_t* name = value ? json_object_get(value.get(), "name") : nullptr;
    const json_t* target = value ? json_object_get(value.get(), "path") : nullptr;
    return json_is_string(name) && json_is_string(target) && hostName == json_string_value(name) &&
           program == json_string_value(target);
}

// Browsers accept lower-case letters, digits, "_" and "." in host names; the
// name also becomes a file name, so nothing else may pass.
bool ValidHostName(const std::string& name) {
    // "net.tarvo.host" passes; "Net.tarvo" fails on the capital, ".tarvo" on the leading dot.
    if (name.empty() || name.front() == '.' || name.back() == '.') {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
            return false;
        }
    }
    return true;
}

constexpr const char* kSchemeType = "x-scheme-handler/tarvosecure";

// Only an absolute value is used; unset or relative falls back to home plus fallback, and with no
// home the result is empty, which callers treat as nothing to write or remove.
std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    const std::string home = tarvo::paths::HomeDirectory();
    return home.empty() ? std::string() : home + "/" + fallback;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string DesktopFileName() {
    return std::string(kApplicationId) + ".desktop";
}

std::string DesktopFilePath() {
    const std::string data = XdgFolder("XDG_DATA_HOME", ".local/share");
    return data.empty() ? std::string() : data + "/applications/" + DesktopFileName();
}

// The program as an Exec word: quoted when it holds anything but plain
// characters, with the characters a quoted word escapes escaped (and each
// backslash doubled again for the string value).
std::string ExecWord(const std::string& program) {
    // A path of only these characters is used bare: "/opt/tarvo/bin/app" stays as it is.
    if (program.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/"
                                  "._-+") == std::string::npos) {
        return program;
    }
    std::string word = "\"";
    for (const char c : program) {
        // A quote, backtick or dollar gets two backslashes before it, a backslash three more:
        // "a$b" becomes "\"a\\\\$b\"" in C++ terms, i.e. the file holds "a\\$b" quoted.
        if (c == '"' || c == '`' || c == '$') {
            word += "\\\\";
        } else if (c == '\\') {
            word += "\\\\\\";
        }
        word += c;
    }
    return word + "\"";
}

std::string DesktopEntry(const std::string& program) {
    // Unregister recognises our .desktop file by comparing it with this exact text, so changing
    // the text leaves files written before unremoved. "%u" passes one URL per launch.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarvo Secure Application Launcher\n"
           "Comment=Starts applications for the secure gateway's web portal\n"
           "Exec=" +
           ExecWord(program) +
           " %u\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "MimeType=" +
           kSchemeType + ";\n";
}

// Runs a program with its arguments; true when it exited with 0.
bool RunTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // A copy, because execvp needs writable char pointers.
    std::vector<std::string> store = args;
    for (std::string& a : store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // A failed fork (negative pid) and an exec failure (exit 127) both come out as false.
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The user's scheme handler: the .desktop file and the desktop's default for
// the scheme.
int RegisterSchemeHandler(const std::string& program, std::FILE* out, std::FILE* err) {
    const std::string path = DesktopFilePath();
    std::error_code ec;
    // The comma expression makes the folder first and then tests its error code.
    if (path.empty() || program.empty() ||
        (std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec), ec) ||
        !WriteInPlace(path, DesktopEntry(program))) {
        std::fprintf(err, "Cannot write %s\n", path.c_str());
        return 1;
    }
    std::fprintf(out, "registered %s\n", path.c_str());
    // The .desktop file stays written even when xdg-mime fails; the status is still 1.
    if (!RunTool({"xdg-mime", "default", DesktopFileName(), kSchemeType})) {
        std::fprintf(err, "Cannot make %s the default for %s (is xdg-mime installed?)\n",
                     DesktopFileName().c_str(), kSchemeType);
        return 1;
    }
    std::fprintf(out, "default for %s: %s\n", kSchemeType, DesktopFileName().c_str());
    return 0;
}

// Removes our .desktop file (when it starts this program) and the default
// for the scheme when it names our file; other entries stay.
int UnregisterSchemeHandler(const std::string& program, std::FILE* out, std::FILE* err) {
    int status = 0;
    const std::string path = DesktopFilePath();
    if (!path.empty() && access(path.c_str(), F_OK) == 0) {
        const std::string text = ReadAll(path);
        // A file written for another program path differs in its Exec line and stays.
        if (text == DesktopEntry(program)) {
            if (unlink(path.c_str()) == 0) {
                std::fprintf(out, "removed %s\n", path.c_str());
            } else {
                std::fprintf(err, "Cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
                status = 1;
            }
        }
    }
    const std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
    const std::string mimeapps = config.empty() ? std::string() : config + "/mimeapps.list";
    if (mimeapps.empty() || access(mimeapps.c_str(), F_OK) != 0) {
        return status;
    }
    const std::string text = ReadAll(mimeapps);
    const std::string ours = std::string(kSchemeType) + "=" + DesktopFileName();
    std::string kept;
    bool changed = false;
    size_t start = 0;
    // Each line keeps its own line end in kept, so untouched lines are rewritten byte for byte.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        std::string bare = line;
        // Trailing line feed and semicolons are stripped before comparing, so
        // "…=net.tarvo.ApplicationLauncher.desktop;" matches; a line listing other handlers too
        // does not, and stays.
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == ';')) {
            bare.pop_back();
        }
        if (bare == ours) {
            changed = true;
            continue;
        }
        kept += line;
    }
    // The file is rewritten only when a line was dropped.
    if (changed) {
        if (WriteInPlace(mimeapps, kept)) {
            std::fprintf(out, "removed the default for %s from %s\n", kSchemeType,
                         mimeapps.c_str());
        } else {
            std::fprintf(err, "Cannot rewrite %s\n", mimeapps.c_str());
            status = 1;
        }
    }
    return status;
}

int Register(bool system, std::FILE* out, std::FILE* err) {
    const std::string hostName = ExtensionHostName();
    if (!ValidHostName(hostName)) {
        std::fprintf(err, "Host name \"%s\" is not a native-messaging host name\n",
                     hostName.c_str());
        return 1;
    }
    const std::vector<std::string> chrome = Ids("ChromeExtensionIds");
    const std::vector<std::string> firefox = Ids("FirefoxExtensionIds");
    if (chrome.empty() && firefox.empty()) {
        std::fprintf(err,
                     "No browser extension ids are configured ([BrowserExtension] "
                     "ChromeExtensionIds, FirefoxExtensionIds in %s): nothing registered\n",
                     tarvo::deployment::SettingsPath().c_str());
        return 1;
    }
    const std::string program = ProgramPath();
    const std::string templatePath = tarvo::paths::ResourceDirectory() + "/" + kTemplateName;
    json_error_t error{};
    JsonRef base(json_load_file(templatePath.c_str(), 0, &error), json_decref);
    if (program.empty() || !json_is_object(base.get())) {
        std::fprintf(err, "Cannot read the manifest template %s: %s\n", templatePath.c_str(),
                     error.text);
        return 1;
    }
    // The settings are usable: the desktop's half first, then the browsers'.
    if (!system && RegisterSchemeHandler(program, out, err) != 0) {
        return 1;
    }
    // Other keys of the template stay; name and path are always overwritten.
    json_object_set_new(base.get(), "name", json_string(hostName.c_str()));
    json_object_set_new(base.get(), "path", json_string(program.c_str()));

    int status = 0;
    for (const HostFolder& folder : Folders(system)) {
        const bool isChrome = folder.kind == Browser::Chrome;
        const std::vector<std::string>& ids = isChrome ? chrome : firefox;
        if (ids.empty()) {
            continue;
        }
        // A copy per folder, so one browser's allowed list never lands in another's manifest.
        JsonRef manifest(json_deep_copy(base.get()), json_decref);
        json_t* allowed = json_array();
        for (const std::string& id : ids) {
            json_array_append_new(
                allowed, json_string((isChrome ? "chrome-extension://" + id + "/" : id).c_str()));
        }
        json_object_set_new(manifest.get(), isChrome ? "allowed_origins" : "allowed_extensions",
                            allowed);
        char* text = json_dumps(manifest.get(), JSON_INDENT(2));
        const std::string path = folder.path + "/" + hostName + ".json";
        std::error_code ec;
        std::filesystem::create_directories(folder.path, ec);
        // Fails when dumping failed or the folder could not be made; later folders are still tried
        // and the status becomes 1.
        const bool written = text != nullptr && !ec && WriteInPlace(path, std::string(text) + "\n");
        std::free(text);
        if (written) {
            std::fprintf(out, "registered %s\n", path.c_str());
        } else {
            std::fprintf(err, "Cannot write %s\n", path.c_str());
            DSLOG(DSLOG_ERROR, kModule, "Cannot write %s", path.c_str());
            status = 1;
        }
    }
    return status;
}

int Unregister(bool system, std::FILE* out, std::FILE* err) {
    // The handler is removed before the host name is checked, so a bad name still cleans it up but
    // returns 1.
    int handlerStatus = system ? 0 : UnregisterSchemeHandler(ProgramPath(), out, err);
    const std::string hostName = ExtensionHostName();
    if (!ValidHostName(hostName)) {
        std::fprintf(err, "Host name \"%s\" is not a native-messaging host name\n",
                     hostName.c_str());
        return 1;
    }
    const std::string program = ProgramPath();
    int status = 0;
    for (const HostFolder& folder : Folders(system)) {
        const std::string path = folder.path + "/" + hostName + ".json";
        // Another installation's manifest under the same name stays.
        if (access(path.c_str(), F_OK) != 0 || !IsOurs(path, hostName, program)) {
            continue;
        }
        if (unlink(path.c_str()) == 0) {
            std::fprintf(out, "removed %s\n", path.c_str());
        } else {
            std::fprintf(err, "Cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
            status = 1;
        }
    }
    // A manifest failure decides the status; otherwise the handler's.
    return status != 0 ? status : handlerStatus;
}

}  // namespace

int RunRegistration(int argc, char** argv, std::FILE* out, std::FILE* err) {
    // "--system" counts only as the third and last argument.
    const bool system = argc == 3 && std::strcmp(argv[2], "--system") == 0;
    // "--register --user" and extra arguments get the usage text and 2.
    if (argc < 2 || (argc != 2 && !system)) {
        std::fprintf(err, "usage: %s --register|--unregister [--system]\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "--register") == 0) {
        return Register(system, out, err);
    }
    if (std::strcmp(argv[1], "--unregister") == 0) {
        return Unregister(system, out, err);
    }
    std::fprintf(err, "usage: %s --register|--unregister [--system]\n", argv[0]);
    return 2;
}
