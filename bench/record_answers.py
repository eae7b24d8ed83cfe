#!/usr/bin/env python3
"""Records what a signed-in back end answers to the calls the page makes on its main screen, for
the bare WebKitGTK window of the rest benchmark (bare_webview's ANSWERS file).

Usage: record_answers.py DEVHOST_URL TOKEN EMAIL PASSWORD OUT_FILE

The development host runs the same application object as the client, so its answers are the
client's own. It signs in and selects the first usable key as the page does after a sign-in, then
asks every method the page calls on its way to the main screen and while it stays there. Each
line of OUT_FILE is "METHOD<TAB>REPLY", REPLY being the body of the answer as the window's bridge
delivers it ({"result": ...} or {"error": "..."}).
"""
import json
import sys
import urllib.request

# method -> arguments, as the page passes them; "KEY" stands for the selected key's text.
CALLS = {
    "GetVersion": [],
    "GetPlatform": [],
    "GetServerURL": [],
    "HasSavedKey": [],
    "GetStatus": [],
    "GetCachedKeys": [],
    "FetchKeys": [],
    "GetFeatures": [],
    "GetProfileState": [],
    "GetActiveEndpoint": [],
    "GetEndpointSettings": [],
    "GetLineHealth": ["2h"],
    "GetLaunchSkipHint": [],
    "CheckUpdate": [],
    "ShouldAutoUpdateOnLaunch": ["1.0.8"],
    "GetToolStates": [],
    "GetToolInstallProgress": [],
    "GetToolWorkingDir": ["claude-code"],
    "DetectRunningCliProcesses": ["claude-code"],
    "GetUsageSummary": [],
    "GetUsageSummaryForKey": ["KEY"],
    "GetAnnouncements": [],
    "RefreshAnnouncements": [],
    "GetNotifications": [],
    "TermRelayStatus": [],
    "TermList": [],
    "TermViewerCounts": [],
    "TermGetLaunchPrefs": ["claude-code"],
    "LineHealthViewed": [],
}


# Loopback only: no proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(url, token, method, args):
    request = urllib.request.Request(
        f"{url}/call/{method}",
        data=json.dumps(args).encode(),
        headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"},
        method="POST",
    )
    with OPENER.open(request, timeout=60) as answer:
        return json.loads(answer.read() or b"{}")


def main():
    url, token, email, password, out = sys.argv[1:6]
    keys = call(url, token, "Login", [email, password]).get("result") or []
    key = next((k for k in keys if k.get("status") == "active"), None)
    if key is None:
        sys.exit("record_answers: the account has no usable key")
    selected = call(url, token, "SelectKey", [key["key"], key["name"]])
    if selected.get("error"):
        sys.exit(f"record_answers: SelectKey: {selected['error']}")
    lines = []
    for method, args in CALLS.items():
        args = [key["key"] if a == "KEY" else a for a in args]
        reply = call(url, token, method, args)
        lines.append(f"{method}\t{json.dumps(reply, ensure_ascii=False, separators=(',', ':'))}\n")
    with open(out, "w", encoding="utf-8") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
