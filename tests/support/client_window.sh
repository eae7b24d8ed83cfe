# Shell helpers of the tests that start the real client under a virtual display.

# HOME and the XDG folders inside the given folder, and no tool folders from outside, so that the
# client never sees the real user's files.
use_private_home() {
  export HOME=$1/home XDG_CONFIG_HOME=$1/home/.config XDG_DATA_HOME=$1/home/.local/share XDG_RUNTIME_DIR=$1/run
  unset CLAUDE_CONFIG_DIR CODEX_HOME
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# Prints the id of the visible window titled "Corvalet" once there is one (30 s at most); fails
# when the client's process (the given id) ends before.
wait_for_client_window() {
  local window
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name '^Corvalet$' 2>/dev/null | head -n 1)
    if [ -n "$window" ]; then
      echo "$window"
      return 0
    fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
