#include "diagnosis/fixture_home.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include "base/wide_text_windows.h"
#endif

#include "base/path_text.h"
#include "toolcfg/manager.h"

namespace corvalet::testing {
namespace fs = std::filesystem;

FixtureHome::FixtureHome() { fs::create_directories(home()); }

FixtureHome::~FixtureHome() {
#ifdef _WIN32
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        for (const auto& n : registryNames_) ::RegDeleteValueW(key, base::widen(n).c_str());
        ::RegCloseKey(key);
    }
#endif
}

void FixtureHome::write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    writeFile(p, bytes);
}

void FixtureHome::takeOver(const std::string& tool) {
    toolcfg::Manager m;
    m.Home = home();
    m.DataDir = dataDir();
    m.Env = std::make_shared<toolcfg::MemEnv>();
    if (auto st = m.ApplyKey(tool, kLine, kClientKey); !st) throw std::runtime_error(st.error().text());
    if (tool == "codex") setUserEnv("CORVALET_API_KEY", kClientKey);
}

void FixtureHome::setUserEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        throw std::runtime_error("HKCU\\Environment");
    }
    std::wstring v = base::widen(value);
    ::RegSetValueExW(key, base::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    registryNames_.push_back(name);
#else
    env_[name] = value;
#endif
}

void FixtureHome::addPathDir(const fs::path& dir) { path_.push_back(dir); }

diagnosis::GatherOptions FixtureHome::options() const {
    diagnosis::GatherOptions o;
    o.home = home();
    o.dataDir = dataDir();
    o.managedFile = root() / u8("系统") / "managed-settings.json";
    o.projectDirs = {project()};
    o.clientVersion = "1.0.8";
    o.versionOf = [](const std::string&, const diagnosis::ProgramFact& p) {
        return p.kind == "native" ? "2.1.0" : "1.9.0";
    };
    finish(o);
    return o;
}

void FixtureHome::finish(diagnosis::GatherOptions& o) const {
    std::string pathValue;
#ifdef _WIN32
    const char sep = ';';
#else
    const char sep = ':';
#endif
    for (const auto& d : path_) pathValue += (pathValue.empty() ? "" : std::string(1, sep)) + base::pathToUtf8(d);
    o.processEnv = {"HOME=" + base::pathToUtf8(home()), "XDG_CONFIG_HOME=" + base::pathToUtf8(home() / ".config"),
                    "PATH=" + pathValue};
    for (const auto& [k, v] : env_) o.processEnv.push_back(k + "=" + v);
#ifdef _WIN32
    // A new terminal's Path comes from the registry: the fixture's folders go in front of it.
    o.terminalEnv = [pathValue](const diagnosis::GatherOptions& opts) {
        auto env = diagnosis::platformTerminalEnv(opts);
        for (auto& e : env) {
            if (e.name == "PATH") e.value = pathValue;
        }
        return env;
    };
#endif
}

std::map<std::string, std::string> treeContents(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink()) {
            out[base::pathToUtf8(it->path())] = "link:" + base::pathToUtf8(fs::read_symlink(it->path(), ec));
        } else if (it->is_regular_file(ec)) {
            try {
                out[base::pathToUtf8(it->path())] = readFile(it->path());
            } catch (...) {
                out[base::pathToUtf8(it->path())] = "(unreadable)";
            }
        } else {
            out[base::pathToUtf8(it->path())] = "(folder)";
        }
    }
    return out;
}

}  // namespace corvalet::testing
