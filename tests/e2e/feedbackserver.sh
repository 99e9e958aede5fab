# Helpers for the end-to-end scripts that run jobs against the recording Socket.IO servers of
# tests/feedback-server (sourced after lab.sh): npm socket.io (server.js) or Debian's
# python3-socketio in its threading mode (server.py).
server_dir=$ORVEK_SOURCE_DIR/tests/feedback-server
server_pid=""
server=(node "$server_dir/server.js")
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# use_server node|python: the kind of server that start_server starts. Python's is Debian's
# interpreter, which sees Debian's python3-socketio whatever python3 comes first on PATH.
use_server() {
  case $1 in
    node) server=(node "$server_dir/server.js") ;;
    python) server=(/usr/bin/python3 "$server_dir/server.py") ;;
  esac
}

# start_server FILE [SERVER OPTIONS...]: records into FILE; sets server_pid and port
start_server() {
  local record=$1
  shift
  rm -f "$work/server.out"
  : >"$work/server.out"
  "${server[@]}" --record "$record" "$@" >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 200); do
    port=$(awk '/^listening/ {print $2}' "$work/server.out" 2>/dev/null)
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  fail "the feedback server did not start"
  exit 1
}
stop_server() { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""; }

# wait_for COUNT TYPE FILE: until FILE holds COUNT records of TYPE
wait_for() {
  for _ in $(seq 200); do
    (($(grep -c "\"type\":\"$2\"" "$3") >= $1)) && return 0
    sleep 0.05
  done
  fail "fewer than $1 $2 records in $3"
}

# The reports of a job as events (what render gives the console, without lines of the lower layers)
as_events() { grep -v -e '^line|' -e '^over|'; }
# received FILE [--killed]: the events that FILE recorded from job-7 at 1-2, as "kind|text"
received() { python3 "$server_dir/reports.py" "$1" job-7 1-2 "${@:2}"; }
# last_transport FILE: the transport that carried the last event FILE recorded
last_transport() { grep '"type":"event"' "$1" | tail -n 1 | sed 's/.*"transport":"\([a-z]*\)".*/\1/'; }
