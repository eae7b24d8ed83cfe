// The client update: "/client/latest.json" (the Windows setup program) and
// "/client/linux/latest.json" (the Linux package) on each line, signed with this run's key, and
// both files' downloads under "/client/" on every line, with per-line faults. Control:
// POST /update/release, POST /update/manifest, POST /update/download, DELETE /update.

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "selfupdate/download.h"
#include "selfupdate/manifest.h"
#include "sim_router.h"

namespace corvalet::sim {

using nlohmann::json;
using testing::TestResponse;

namespace {

using selfupdate::Package;

// Both the address in the manifest and the name check in download come from here, so the two agree
// as long as neither builds a file name by itself.
std::string setupName(const std::string& version, Package package = Package::WindowsSetup) {
    return selfupdate::setupFileName(version, package);
}

std::string downloadURLLocked(SimState& sim, const UpdateRelease& r, Package package = Package::WindowsSetup) {
    int line = r.urlLine >= 0 && r.urlLine < static_cast<int>(sim.lineURLs.size()) ? r.urlLine : 0;
    return sim.lineURLs.at(static_cast<std::size_t>(line)) + "/client/" + setupName(r.version, package);
}

// The manifest as the line serves it, signed unless its mode says otherwise.
std::optional<json> manifestLocked(SimState& sim, int line, Package package) {
    // Dereferenced without a check, so callers must make sure a release is set, as latestOf does
    // before it calls.
    const auto& r = *sim.update.release;
    // Asking contains first keeps a mere read from adding an empty entry to the map, which
    // operator[] would do.
    std::string mode = sim.update.manifestMode.contains(line) ? sim.update.manifestMode[line] : "good";
    if (mode == "missing") return std::nullopt;
    // "windows": the Windows manifest (its setup program, validly signed) on both paths, as a
    // misconfigured host would serve it to the Linux client.
    if (mode == "windows") package = Package::WindowsSetup;
    // Chosen after the "windows" override, so that address and digest describe the same package.
    const std::string& digest = package == Package::LinuxDeb ? r.debDigest : r.digest;
    json fields = {
        {"version", r.version}, {"url", downloadURLLocked(sim, r, package)}, {"sha256", digest}, {"notes", r.notes}};
    // The fields go through selfupdate's own parser, so a release it rejects is answered by
    // latestOf with 404 instead of a manifest.
    auto parsed = selfupdate::Parse(fields.dump(), package);
    if (!parsed) return std::nullopt;
    selfupdate::Latest m = *parsed;
    // With "other_key" each request signs with 32 fresh random bytes, so the signature is well
    // formed but does not verify under the public key that setRelease returned.
    std::string key = mode == "other_key" ? base::randomBytes(32) : sim.update.signingKey;
    // The signature is made over this copy while m is what gets served; "bad_signature" changes
    // only the copy, so the served digest still matches the download.
    selfupdate::Latest signedOne = m;
    if (mode == "bad_signature") signedOne.SHA256 = base::sha256Hex("something else");  // signs other bytes
    if (mode != "unsigned")
        m.Sig = base::base64Encode(base::ed25519Sign(key, selfupdate::SignedMessage(signedOne)).value());
    return json(m);
}

TestResponse latestOf(const Call& call, Package package) {
    std::lock_guard lock(call.sim.mu);
    if (!call.sim.update.release) return TestResponse::text(404, "no update published");
    auto manifest = manifestLocked(call.sim, call.line, package);
    if (!manifest) return TestResponse::text(404, "no manifest here");
    return jsonResponse(200, *manifest);
}

// The lock is held until the response is built, because release refers into the shared state that
// setRelease and clear change.
TestResponse download(const Call& call) {
    std::lock_guard lock(call.sim.mu);
    const auto& release = call.sim.update.release;
    if (!release) return TestResponse::text(404, "not found");
    // Only the current release's two file names match; once a new version is set, the previous
    // version's name gets 404.
    const bool deb = call.params.at(0) == setupName(release->version, Package::LinuxDeb);
    if (!deb && call.params.at(0) != setupName(release->version)) return TestResponse::text(404, "not found");
    std::string fault =
        call.sim.update.downloadFault.contains(call.line) ? call.sim.update.downloadFault[call.line] : "";
    TestResponse r = TestResponse::text(200, deb ? release->debBytes : release->bytes, "application/octet-stream");
    if (fault == "corrupt") {
        // XOR with a nonzero mask always changes the byte (0x41 becomes 0x14) and leaves the
        // length alone, so the digest is what gives the damage away.
        r.body.back() = static_cast<char>(r.body.back() ^ 0x55);
    } else if (fault == "truncate") {
        // The full length must be taken before the cut: a body of 1000 bytes declares 1000 and
        // sends 500.
        r.declaredLength = r.body.size();
        r.body.resize(r.body.size() / 2);
        r.closeWhenShort = true;
    } else if (fault == "oversize") {
        r.declaredLength = 314572801;  // more than the client accepts; the server then stalls
        // The min keeps resize from padding a short body with zero bytes: a body of 19 bytes stays
        // at 19.
        r.body.resize(std::min<std::size_t>(r.body.size(), 1024));
    }
    return r;
}

TestResponse bad(const std::string& why) { return jsonResponse(400, {{"error", why}}); }

// Files are read and hashed before the lock is taken, so a slow read does not hold up other
// requests, and a failed one returns with the previous release still in place.
TestResponse setRelease(const Call& call) {
    auto body = controlBody(call);
    if (!body || !body->contains("version")) return bad("version required");
    UpdateRelease r;
    r.version = body->value("version", "");
    r.notes = body->value("notes", "");
    r.urlLine = body->value("url_line", 1);
    // A non-empty "file" wins over "body". With neither, the text contains the version, so
    // releases of different versions get different digests.
    if (std::string file = body->value("file", ""); !file.empty()) {
        // Binary mode prevents newline translation on Windows, which would change the bytes and so
        // the digest.
        std::ifstream in(file, std::ios::binary);
        if (!in) return bad("cannot read " + file);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        r.bytes = bytes.str();
    } else {
        r.bytes = body->value("body", "setup program " + r.version);
    }
    r.digest = base::sha256Hex(r.bytes);
    // The Linux package of the same version: a file (scripts/package's, or a test's) or a text.
    if (std::string file = body->value("deb_file", ""); !file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return bad("cannot read " + file);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        r.debBytes = bytes.str();
    } else {
        r.debBytes = body->value("deb_body", "package " + r.version);
    }
    r.debDigest = base::sha256Hex(r.debBytes);
    std::lock_guard lock(call.sim.mu);
    // Bytes and digests are replaced together under the lock; modes and faults set earlier stay in
    // force for the new release.
    call.sim.update.release = r;
    return jsonResponse(
        200, {{"sha256", r.digest},
              {"url", downloadURLLocked(call.sim, r)},
              {"deb_sha256", r.debDigest},
              {"deb_url", downloadURLLocked(call.sim, r, Package::LinuxDeb)},
              {"public_key", base::base64Encode(base::ed25519PublicKey(call.sim.update.signingKey).value())}});
}

// {"line": N, "mode": …} or {"line": N, "fault": …}; an absent or empty value restores the default.
TestResponse setPerLine(const Call& call, const char* field, std::map<int, std::string> UpdateState::*table) {
    // The member pointer selects which map to change, so one body serves both endpoints. Values
    // are stored unchecked: an unknown mode acts like "good", and an unknown fault leaves the
    // download unaltered.
    auto body = controlBody(call);
    if (!body || !body->contains("line")) return bad("line required");
    int line = body->value("line", -1);
    std::string value = body->value(field, "");
    std::lock_guard lock(call.sim.mu);
    if (value.empty()) {
        (call.sim.update.*table).erase(line);
    } else {
        (call.sim.update.*table)[line] = value;
    }
    return jsonResponse(200, json::object());
}

// The signing key is kept, so a public key handed out earlier still verifies releases set
// afterwards.
TestResponse clear(const Call& call) {
    std::lock_guard lock(call.sim.mu);
    call.sim.update.release.reset();
    call.sim.update.manifestMode.clear();
    call.sim.update.downloadFault.clear();
    return jsonResponse(200, json::object());
}

}  // namespace

void addUpdateEndpoints(Router& router) {
    router.add("GET", "/client/latest.json", [](const Call& c) { return latestOf(c, Package::WindowsSetup); });
    router.add("GET", "/client/linux/latest.json", [](const Call& c) { return latestOf(c, Package::LinuxDeb); });
    // The segment matched by {file} reaches download as params.at(0).
    router.add("GET", "/client/{file}", download);
}

// A change applies from the next request on, since the client handlers read the state afresh under
// the same mutex.
void addUpdateControlEndpoints(Router& router) {
    router.add("POST", "/update/release", setRelease);
    router.add("POST", "/update/manifest",
               [](const Call& c) { return setPerLine(c, "mode", &UpdateState::manifestMode); });
    router.add("POST", "/update/download",
               [](const Call& c) { return setPerLine(c, "fault", &UpdateState::downloadFault); });
    router.add("DELETE", "/update", clear);
}

}  // namespace corvalet::sim
