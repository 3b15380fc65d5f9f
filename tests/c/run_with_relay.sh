#!/usr/bin/env bash
# Runs a program against a relay server of its own, as PROGRAM 127.0.0.1 PORT:
#   run_with_relay.sh WORK MSPUDP PROGRAM [EMULATOR...]
# WORK is a folder for the server's output, MSPUDP the mspudp binary,
# PROGRAM the test program; EMULATOR, when given, runs both (wine for the
# Windows builds). Exits with the program's status; the server is stopped on
# every way out.
set -euo pipefail

work=$1
mspudp=$2
program=$3
shift 3
emulator=("$@")

# The program's CBC rows expect no aes_cbc_iv from the environment.
unset ZOR_CONF_AES_CBC_IV

rm -rf "$work"
mkdir -p "$work"
server_out=$work/server.out

server_pid=
# Under the emulator the server is a wine process below the emulator's
# script, which a signal to the script alone would leave running: the whole
# tree goes, children first.
# The children of a process, from /proc (no procps needed): the parent's id
# is the second field after the command's name, which ends at the last ')'.
children_of() {
  local file stat fields
  for file in /proc/[0-9]*/stat; do
    read -r stat <"$file" 2>/dev/null || continue
    read -r -a fields <<<"${stat##*) }"
    if [ "${fields[1]}" = "$1" ]; then
      file=${file#/proc/}
      echo "${file%/stat}"
    fi
  done
}
kill_tree() {
  local child
  for child in $(children_of "$1"); do
    kill_tree "$child" "$2"
  done
  kill "-$2" "$1" 2>/dev/null || true
}
alive() { kill -0 "$1" 2>/dev/null; }
stop_server() {
  [ -n "$server_pid" ] || return 0
  local pid=$server_pid
  server_pid=
  kill_tree "$pid" TERM
  for _ in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    echo "run_with_relay.sh: the server did not stop on SIGTERM; killing it" >&2
    kill_tree "$pid" KILL
  fi
  wait "$pid" 2>/dev/null || true
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Its output goes to a file, not a pipe: under wine the session's own
# processes inherit pipes and hold them open. The duration is a backstop for
# a driver that is itself killed; the trap stops the server long before.
"${emulator[@]}" "$mspudp" server --address 127.0.0.1 --port 0 --verbosity 0 --duration 120 \
  >"$server_out" 2>&1 </dev/null &
server_pid=$!

# A first wine run makes the wine prefix, which takes a while.
if [ ${#emulator[@]} -gt 0 ]; then limit=120; else limit=20; fi
port=
deadline=$((SECONDS + limit))
while [ -z "$port" ]; do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)\r\{0,1\}$/\1/p' "$server_out" | head -n 1)
  [ -n "$port" ] && break
  if ! alive "$server_pid"; then
    echo "run_with_relay.sh: the server ended before it listened:" >&2
    cat "$server_out" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "run_with_relay.sh: no 'listening on' line from the server within $limit s:" >&2
    cat "$server_out" >&2
    exit 1
  fi
  sleep 0.1
done
echo "relay server on 127.0.0.1:$port"

rc=0
"${emulator[@]}" "$program" 127.0.0.1 "$port" </dev/null || rc=$?
stop_server
if [ "$rc" -ne 0 ]; then
  echo "run_with_relay.sh: the program exited with $rc; the server's output:" >&2
  cat "$server_out" >&2
fi
exit "$rc"
