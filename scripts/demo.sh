#!/usr/bin/env bash
# The agent on loopback against the development control server: its first
# poll, an applied configuration and a status report, told step by step.
# Usage: scripts/demo.sh BUILD
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
work=$(mktemp -d)
token=demo-site-token
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

say() { printf '\n== %s\n' "$*"; }
detail() { printf '   %s\n' "$*"; }

# Waits up to $3 seconds for a line matching $2 in file $1; prints it.
wait_for() {
  local file=$1 pattern=$2 limit=${3:-20}
  for _ in $(seq $((limit * 20))); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then
      grep -- "$pattern" "$file" | tail -1
      return 0
    fi
    sleep 0.05
  done
  echo "demo: gave up waiting for \"$pattern\" in $(basename "$file")" >&2
  cat "$file" >&2 || true
  return 1
}

write_config() {  # version
  cat > "$work/site.json" <<JSON
{"version": $1, "siteId": "demo", "tunnelIp": "", "edges": [], "mailEgress": []}
JSON
}

start_control_server() {
  say "Starting the development control server (kestrel-dev) on loopback"
  write_config 1
  "$bin/kestrel-dev" -listen 127.0.0.1:0 -token "$token" -config "$work/site.json" \
    -reports "$work/reports.jsonl" > "$work/kestrel.log" 2>&1 &
  pids+=($!)
  url=$(wait_for "$work/kestrel.log" 'listening on' | grep -o 'http://[0-9.:]*')
  detail "It serves the site configuration in $work/site.json at $url"
  detail "and only answers clients that present the site token \"$token\"."
}

start_agent() {
  say "Starting the agent (tamarin) with that URL and token"
  "$bin/tamarin" -kestrel "$url" -token "$token" -data "$work/data" > "$work/agent.log" 2>&1 &
  pids+=($!)
  agent_pid=$!
  local line
  line=$(wait_for "$work/agent.log" 'WireGuard public key')
  detail "agent log: $line"
  detail "It made its WireGuard key pair and keeps the private key in $work/data/wg.key."
}

show_first_poll() {
  say "First poll: the agent asks for its configuration"
  wait_for "$work/kestrel.log" 'poll: v=0' > /dev/null
  detail "It asked with version 0: it has not applied any configuration yet."
}

show_applied() {  # version
  say "Configuration version $1 applied"
  wait_for "$work/kestrel.log" "poll: v=$1" > /dev/null
  detail "The agent applied version $1 and now asks only for something newer than $1;"
  detail "the control server holds that poll open until the configuration changes."
}

show_report() {
  say "A status report reached the control server"
  local line
  line=$(wait_for "$work/kestrel.log" 'report: ')
  detail "${line#report: }"
  detail "connected: the edges it has a tunnel to (none in this demo); mailEgress: its mail relays;"
  detail "containers: null because Docker listing is off; version: the agent's version."
}

change_config() {
  say "Changing the configuration on the server side"
  write_config 2
  detail "site.json now carries version 2; the agent picks it up on its held poll."
  show_applied 2
}

stop_agent() {
  say "Stopping the agent with Ctrl+C (SIGINT)"
  kill -INT "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  detail "It shut down and ended with status $status."
}

start_control_server
start_agent
show_first_poll
show_applied 1
show_report
change_config
stop_agent
say "Demo finished; everything it started has been stopped and its files removed."
