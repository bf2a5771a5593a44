# Sourced by the packaging checks: their messages, and a sandbox of both simulators started
# with nuvpos --serve, as an integrator starts it.
#   start_sandbox NUVPOS APP_DIR LOG_PREFIX [OPTION...]
#                                             sets NUVSDK_APP_DIR, NUVSDK_GATEWAY_URL, sandbox_pid
#   stop_sandbox APP_DIR                      SIGINT; nuvpos must exit 0 and leave APP_DIR gone
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# A check that fails midway still stops the sandbox it started (which then cleans up).
sandbox_pid=
end_sandbox() { [ -z "$sandbox_pid" ] || { kill -INT "$sandbox_pid" 2>/dev/null; wait "$sandbox_pid" 2>/dev/null; }; }
trap end_sandbox EXIT

start_sandbox() {
  local nuvpos=$1 app=$2 log=$3
  shift 3
  "$nuvpos" --serve --app-dir "$app" "$@" >"$log.out" 2>"$log.err" &
  sandbox_pid=$!
  for _ in $(seq 300); do
    [ "$(grep -c '^export ' "$log.out" || true)" -ge 2 ] && break
    kill -0 "$sandbox_pid" 2>/dev/null || fail "nuvpos --serve ended: $(cat "$log.err")"
    sleep 0.1
  done
  # The lines it prints are the ones to paste into a host's shell.
  # shellcheck disable=SC1090
  . "$log.out"
  [ "${NUVSDK_APP_DIR:-}" = "$app" ] && [ -n "${NUVSDK_GATEWAY_URL:-}" ] ||
    fail "nuvpos --serve printed no lines to paste: $(cat "$log.out" "$log.err")"
}

stop_sandbox() {
  local app=$1 rc=0
  kill -INT "$sandbox_pid"
  wait "$sandbox_pid" || rc=$?
  sandbox_pid=
  [ "$rc" -eq 0 ] || fail "nuvpos --serve exited $rc after SIGINT"
  [ ! -e "$app" ] || fail "nuvpos --serve left $app behind"
}
