#!/usr/bin/env bash
# Installs what is missing, builds, starts the stand-in mail server (tests/fakes/storage.py) on
# 127.0.0.1:8100 and a stand-in for its web front (tests/fakes/front.py) on 127.0.0.1:8081, which
# publishes the helper under "/sys/roverod.wcgp/" as browsers reach it, and runs the helper against
# them on 127.0.0.1:8080 with a demo configuration.
# The helper reads the mail server's helper protocol from this terminal: type "1 INTF" to see it
# answer; Ctrl-D (end of input) or "2 QUIT" stops it, as the mail server would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

demo=build/demo
mkdir -p "$demo"
cat > "$demo/config.toml" <<TOML
[server]
bind = "127.0.0.1:${OVARO_DEMO_PORT:-8080}"
max_upload_mb = 512
max_folder_mb = 4096
request_timeout_seconds = 60
body_receive_timeout_seconds = 600
external_base = "http://127.0.0.1:8081"

[cgp]
base_url = "http://127.0.0.1:8100"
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
dir = "$PWD/$demo/logs"
level = "info"

[sweeper]
state_path = "$PWD/$demo/state/tracked-folders.txt"
TOML

/usr/bin/python3 tests/fakes/storage.py --port 8100 &
fake=$!
/usr/bin/python3 tests/fakes/front.py --port 8081 --helper-port "${OVARO_DEMO_PORT:-8080}" &
front=$!
trap 'kill $fake $front 2>/dev/null || true' EXIT
echo "helper on http://127.0.0.1:${OVARO_DEMO_PORT:-8080}, pages at http://127.0.0.1:8081/sys/roverod.wcgp/..., log in $demo/logs; type '1 INTF', Ctrl-D to stop" >&2
OVARO_GATEWAY_CONFIG="$PWD/$demo/config.toml" build/ovaro-gateway-helper
