#!/usr/bin/env bash
# The agent on loopback against the development control server and the
# development edge: its first poll, an applied configuration, the WireGuard
# tunnel to the edge, a status report that lists the edge as connected, and
# a web page fetched from this machine through the tunnel, and one mail
# handed to the agent's local relay and received by the edge, told step by step.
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

tunnel_ip=10.90.0.2   # the agent's address inside the tunnel
edge_ip=10.90.0.1     # the edge's address inside the tunnel
edges="[]"
mail_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

write_config() {  # version
  local tip="" mail="[]"
  if [ "$edges" != "[]" ]; then
    tip=$tunnel_ip
    mail="[{\"id\": \"demo-mail\", \"edgeId\": \"e1\", \"listen\": \"127.0.0.1:$mail_port\"}]"
  fi
  cat > "$work/site.json" <<JSON
{"version": $1, "siteId": "demo", "tunnelIp": "$tip", "edges": $edges, "mailEgress": $mail}
JSON
}

make_keys() {
  say "Making WireGuard keys for the agent and for the development edge"
  mkdir -p -m 700 "$work/data"
  "$bin/edge-dev" genkey > "$work/data/wg.key"
  chmod 600 "$work/data/wg.key"
  agent_pub=$("$bin/edge-dev" pubkey < "$work/data/wg.key")
  edge_key=$("$bin/edge-dev" genkey)
  edge_pub=$(echo "$edge_key" | "$bin/edge-dev" pubkey)
  detail "agent public key: $agent_pub"
  detail "edge public key:  $edge_pub"
}

start_web_server() {
  say "Starting a small web server on this machine (127.0.0.1), the 'site' to reach"
  mkdir -p "$work/www"
  printf '<html><head><title>Hello from the site</title></head><body>It works: this page came through the tunnel.</body></html>\n' > "$work/www/index.html"
  (cd "$work/www" && exec python3 -u -m http.server 0 --bind 127.0.0.1) > "$work/web.log" 2>&1 &
  pids+=($!)
  web_port=$(wait_for "$work/web.log" 'Serving HTTP' | sed -n 's/.* port \([0-9]*\).*/\1/p')
  detail "It serves $work/www on 127.0.0.1:$web_port; the edge cannot reach it except through the agent."
}

start_edge() {
  say "Starting the development edge (edge-dev): a WireGuard peer with its own TCP/IP stack"
  "$bin/edge-dev" -key "$edge_key" -addr "$edge_ip" -peer "$agent_pub" -peer-ip "$tunnel_ip" \
    -listen 0 -control 127.0.0.1:0 serve > "$work/edge.out" 2> "$work/edge.log" &
  pids+=($!)
  edge_port=$(wait_for "$work/edge.log" 'WireGuard UDP port' | sed -n 's/.*UDP port \([0-9]*\).*/\1/p')
  control=$(wait_for "$work/edge.log" 'control at' | sed -n 's/.*control at \(.*\)$/\1/p')
  detail "It listens for WireGuard on UDP port $edge_port and has the address $edge_ip inside the tunnel."
  detail "It knows the agent's public key but not where the agent is: the agent will call it."
  edges="[{\"id\": \"e1\", \"name\": \"dev edge\", \"endpoint\": \"127.0.0.1:$edge_port\", \"publicKey\": \"$edge_pub\", \"ip\": \"$edge_ip\"}]"
}

show_tunnel() {
  say "The agent brings up its tunnel"
  local line
  line=$(wait_for "$work/agent.log" 'WireGuard up at')
  detail "agent log: $line"
  detail "The tunnel address $tunnel_ip exists only inside the agent's process: no root, no network interface."
  wait_for "$work/edge.log" 'handshake with the agent completed' > /dev/null
  detail "edge-dev: the WireGuard handshake with the agent is complete."
}

show_connected() {
  say "The agent reports the edge as connected"
  local line
  line=$(wait_for "$work/kestrel.log" '"connected":\["e1"\]' 20)
  detail "${line#report: }"
  detail "connected lists the edges it has completed a handshake with in the last 3 minutes."
}

fetch_page() {
  say "Fetching the web page through the tunnel, as the edge would for a user"
  detail "edge-dev opens a TCP stream inside the tunnel to the agent's port 9111 and names the target"
  detail "in one header line: {\"proto\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":$web_port}"
  local page
  page=$(printf 'GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' |
    "$bin/edge-dev" -control "$control" stream 127.0.0.1 "$web_port")
  detail "answer: $(printf '%s' "$page" | head -1 | tr -d '\r')"
  detail "page:   $(printf '%s' "$page" | grep -o '<title>.*</title>')"
  printf '%s' "$page" | grep -q 'came through the tunnel' || { echo "demo: the page did not arrive" >&2; return 1; }
}

send_mail() {
  say "Sending one mail through the agent's mail relay"
  local line
  line=$(wait_for "$work/agent.log" 'mail egress relay listening on')
  detail "agent log: $line"
  detail "The configuration names one relay: programs on this machine hand mail to 127.0.0.1:$mail_port"
  detail "over SMTP, and the agent passes it through the tunnel to port 9113 of the edge."
  swaks --server "127.0.0.1:$mail_port" --from app@site.example --to ops@example.org \
    --header "Subject: hello from the site" --body "This mail went through the tunnel." > "$work/swaks.log" 2>&1 ||
    { cat "$work/swaks.log" >&2; echo "demo: the mail was not accepted" >&2; return 1; }
  wait_for "$work/edge.out" '"op":"body"' > /dev/null
  detail "edge-dev received, request by request:"
  while IFS= read -r l; do detail "  ${l:0:110}"; done < <(grep '^mail: ' "$work/edge.out")
  detail "swaks, the SMTP client, got the edge's answer as the final reply:"
  detail "  $(grep -- '<-  250 2.0.0 queued' "$work/swaks.log")"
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
  detail "It keeps its WireGuard private key in $work/data/wg.key (made above; it makes one itself when there is none)."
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
  detail "connected: the edges it has a working tunnel to; mailEgress: its mail relays;"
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

make_keys
start_web_server
start_edge
start_control_server
start_agent
show_first_poll
show_applied 1
show_report
show_tunnel
show_connected
fetch_page
send_mail
change_config
stop_agent
say "Demo finished; everything it started has been stopped and its files removed."
