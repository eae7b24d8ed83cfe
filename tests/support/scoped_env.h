#pragma once
// Sets environment variables for one test and puts the old values back afterwards. On Windows the
// wide environment is written, so that a folder such as C:\Users\张三 arrives as it is.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvalet::testing {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) put(name, old);
    }

    void set(const std::string& name, const std::filesystem::path& value) {
        remember(name);
        put(name, value.native());
    }
    void unset(const std::string& name) {
        remember(name);
        put(name, std::nullopt);
    }

private:
    using Native = std::filesystem::path::string_type;

#ifdef _WIN32
    static std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
    static std::optional<Native> get(const std::string& name) {
        const wchar_t* v = ::_wgetenv(wide(name).c_str());
        return v ? std::optional<Native>(v) : std::nullopt;
    }
    // An empty value removes the variable on Windows.
    static void put(const std::string& name, const std::optional<Native>& value) {
        ::_wputenv_s(wide(name).c_str(), value ? value->c_str() : L"");
    }
#else
    static std::optional<Native> get(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<Native>(v) : std::nullopt;
    }
    static void put(const std::string& name, const std::optional<Native>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
#endif

    void remember(const std::string& name) {
        if (!saved_.count(name)) saved_[name] = get(name);
    }
    std::map<std::string, std::optional<Native>> saved_;
};

}  // namespace corvalet::testing
