/*
 * Fills the binding table with functions that pass the page's calls on to the Core. Each call asks
 * the feature context for the Core anew, so nothing is kept between calls and a failure to get it
 * concerns that call alone. Most functions hand that error back to the page; the two that read
 * display state answer with a default value instead. The table's functions point into this
 * object's context, so the object must outlive their last call.
 */
#include "app/profile_methods.h"

#include <map>
#include <string>
#include <vector>

#include "appcore/core.h"

namespace corvalet::app {

namespace {
using Files = std::map<std::string, std::string>;
using base::Result;
using base::Status;
}  // namespace

void ProfileMethods::bind(BindingTable& table) {
    bindProfiles(table);
    bindCustomConfigs(table);
    bindLaunchHint(table);
}

void ProfileMethods::bindProfiles(BindingTable& table) {
    // Captures the address of ctx_ and not a copy, so the ProfileMethods object must neither move
    // nor go away while the table can still call these functions.
    auto requireCore = [ctx = &ctx_] { return ctx->requireCore(); };
    // Without a Core the page still gets an empty profile state, so the main screen can draw.
    table.add("GetProfileState", [requireCore] {
        // No CV_TRY here: it would return the error, while this method must answer with an empty
        // state.
        auto core = requireCore();
        return core ? (*core)->ProfileState() : appcore::ProfileState{};
    });
    table.add("SwitchAppToKey",
              [requireCore](std::string tool, std::string keyID, std::string keyName, std::string keyText) -> Status {
                  // Leaves with the Core's error when there is none, so the line below can use
                  // core without a check. The other methods that return a Status or Result follow
                  // the same pattern.
                  auto core = CV_TRY(requireCore());
                  return core->SwitchToKey(tool, keyID, keyName, keyText);
              });
    table.add("SwitchAppProfile", [requireCore](std::string tool, std::string profileID) -> Status {
        auto core = CV_TRY(requireCore());
        return core->SwitchProfile(tool, profileID);
    });
    table.add("GetKeyProfileConfig",
              [requireCore](std::string profileID, std::string tool) -> Result<appcore::KeyProfileConfig> {
                  auto core = CV_TRY(requireCore());
                  return core->GetKeyProfileConfig(profileID, tool);
              });
    table.add("SaveKeyProfileConfig",
              [requireCore](std::string profileID, std::string tool, std::string name,
                            Files files) -> Result<appcore::SaveKeyProfileResult> {
                  // The files travel as a map of strings, so a name can occur only once in a call.
                  auto core = CV_TRY(requireCore());
                  return core->SaveKeyProfileConfig(profileID, tool, name, files);
              });
}

void ProfileMethods::bindCustomConfigs(BindingTable& table) {
    auto requireCore = [ctx = &ctx_] { return ctx->requireCore(); };
    table.add("GetCustomConfigTemplates", [requireCore](std::string tool) -> Result<std::vector<toolcfg::Template>> {
        auto core = CV_TRY(requireCore());
        return core->CustomTemplates(tool);
    });
    table.add("ValidateCustomConfig", [requireCore](std::string tool, Files files) -> Status {
        auto core = CV_TRY(requireCore());
        return core->ValidateCustom(tool, files);
    });
    // The extra text is the desktop-application form's key field; only the two tools are supported.
    table.add("AddCustomConfig",
              [requireCore](std::string tool, std::string name, Files files, std::string baseURL,
                            std::string /*extra*/) -> Result<std::string> {
                  // The extra argument is accepted so that the page's call keeps its five
                  // arguments, but it is left unnamed and goes no further.
                  auto core = CV_TRY(requireCore());
                  return core->AddCustom(tool, name, files, baseURL);
              });
    table.add("GetCustomConfig", [requireCore](std::string id) -> Result<appcore::CustomConfigDetail> {
        auto core = CV_TRY(requireCore());
        return core->GetCustom(id);
    });
    table.add("UpdateCustomConfig",
              [requireCore](std::string id, std::string tool, std::string name, Files files, std::string baseURL,
                            std::string /*extra*/) -> Status {
                  // As in AddCustomConfig, the last argument is taken and dropped; the id says
                  // which configuration is replaced.
                  auto core = CV_TRY(requireCore());
                  return core->UpdateCustom(id, tool, name, files, baseURL);
              });
    table.add("RemoveCustomConfig", [requireCore](std::string id) -> Status {
        auto core = CV_TRY(requireCore());
        return core->RemoveCustom(id);
    });
}

void ProfileMethods::bindLaunchHint(BindingTable& table) {
    auto requireCore = [ctx = &ctx_] { return ctx->requireCore(); };
    table.add("GetLaunchSkipHint", [requireCore] {
        auto core = requireCore();
        // Without a Core the answer is false, the same as a hint that was not switched off, so the
        // page needs no error path.
        return core ? (*core)->SkipLaunchHint() : false;
    });
    table.add("SetLaunchSkipHint", [requireCore](bool skip) -> Status {
        // Unlike the read above, a write without a Core fails, so the page learns that the choice
        // was not kept.
        auto core = CV_TRY(requireCore());
        return core->SetSkipLaunchHint(skip);
    });
}

}  // namespace corvalet::app
