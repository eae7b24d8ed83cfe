#pragma once
// The terminal bridge: a loopback HTTP service of the desktop client that answers corvalet-term's
// "/prepare" with a tool's program, the active line and the key, and "/status" with the line and
// the account for `corvalet doctor`, announced through a discovery file in the data folder that
// only the same user can open.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "consolelaunch/records.h"

namespace corvalet::consolelaunch {

// Prepares a tool for a terminal launch; its error text is shown to the user unchanged.
using Prepare = std::function<base::Result<Config>(const base::Context& token, const std::string& tool)>;
// The client's line and account as a JSON document, for the diagnosis in a terminal. It must not
// carry a key, token or password: it is made to be shown.
using Status = std::function<std::string()>;

class Bridge {
public:
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Stops the server at once (open connections are closed, running requests are not waited
    // for) and removes the discovery file when it still holds exactly this bridge's bytes.
    void Close();

    const std::string& url() const { return url_; }
    const std::filesystem::path& discoveryPath() const { return file_; }

    struct Server;

private:
    friend base::Result<std::unique_ptr<Bridge>> Start(const std::filesystem::path&, Prepare, Status);
    Bridge() = default;

    std::shared_ptr<Server> server_;
    std::filesystem::path file_;
    std::string written_;  // the exact bytes of the discovery file
    std::string url_;
    bool closed_ = false;
};

// Listens on 127.0.0.1 with a port of the system's choice, writes the discovery file and serves
// in the background. Nothing keeps running and no temporary file stays behind on failure.
// Without a status function "/status" is not served (404).
base::Result<std::unique_ptr<Bridge>> Start(const std::filesystem::path& dataDir, Prepare prepare, Status status = {});

}  // namespace corvalet::consolelaunch
