#!/usr/bin/env bash
# Installs what is missing, builds, and runs the helper on 127.0.0.1:8080 with a demo configuration
# beside the stand-ins of tests/fakes/demo.py: the mail server's storage with a sample account on
# 127.0.0.1:8100; its web front on 127.0.0.1:8081, which publishes the helper under
# "/sys/roverod.wcgp/" as browsers reach it and serves the mail server's own addresses of stored
# files; the document editor on 127.0.0.1:8082; and the editor's conversion service on
# 127.0.0.1:9980.
# The helper reads the mail server's helper protocol from this terminal: type "1 INTF" to see it
# answer; Ctrl-D (end of input) or "2 QUIT" stops it, as the mail server would.
#
# --no-build runs the binary already built, without installing or building (the black-box tests
# start the demo so). OVARO_DEMO_PORT, OVARO_DEMO_FRONT_PORT, OVARO_DEMO_STORAGE_PORT and
# OVARO_DEMO_EDITOR_PORT move the listeners, OVARO_DEMO_DIR the configuration, log and state
# (default build/demo), OVARO_BINARY the helper binary.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--no-build" ]; then
  bash scripts/install-deps.sh
  # Only the helper: the unit tests and the benchmark programs are the test command's to build.
  bash scripts/build.sh ovaro-gateway-helper
fi

port=${OVARO_DEMO_PORT:-8080}
front_port=${OVARO_DEMO_FRONT_PORT:-8081}
storage_port=${OVARO_DEMO_STORAGE_PORT:-8100}
editor_port=${OVARO_DEMO_EDITOR_PORT:-8082}
demo=${OVARO_DEMO_DIR:-$PWD/build/demo}
binary=${OVARO_BINARY:-build/ovaro-gateway-helper}
mkdir -p "$demo"
cat > "$demo/config.toml" <<TOML
[server]
bind = "127.0.0.1:$port"
max_upload_mb = 512
max_folder_mb = 4096
request_timeout_seconds = 60
body_receive_timeout_seconds = 600
external_base = "http://127.0.0.1:$front_port"
vadodazor_url = "http://127.0.0.1:$editor_port"

[cgp]
base_url = "http://127.0.0.1:$storage_port"
username = "gateway@example.test"
password = "secret"

[policy]
upload_denylist = ["exe", "bat", "cmd", "js", "vbs", "scr"]
collision = "rename"

[rate_limit]
per_ip_per_minute = 120
per_ip_per_day = 5000
global_per_minute = 2000

[logging]
dir = "$demo/logs"
level = "info"

[sweeper]
state_path = "$demo/state/tracked-folders.txt"
TOML

/usr/bin/python3 tests/fakes/demo.py --helper-port "$port" --front-port "$front_port" \
  --storage-port "$storage_port" --editor-port "$editor_port" &
peers=$!
trap 'kill $peers 2>/dev/null || true' EXIT
for listener in "$storage_port" "$front_port" "$editor_port" 9980; do
  until (: <"/dev/tcp/127.0.0.1/$listener") 2>/dev/null; do
    if ! kill -0 "$peers" 2>/dev/null; then
      echo "the demo's stand-ins did not start (is a port in use?)" >&2
      exit 1
    fi
    sleep 0.1
  done
done
echo "helper on http://127.0.0.1:$port, pages at http://127.0.0.1:$front_port/sys/roverod.wcgp/..., log in $demo/logs; type '1 INTF', Ctrl-D to stop" >&2
OVARO_GATEWAY_CONFIG="$demo/config.toml" "$binary"
