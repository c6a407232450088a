#!/usr/bin/env bash
# Builds the door and the sysop's tool (installing only what they need) and
# starts a visit in local mode in ./demo-game (created with a few sample
# characters when it is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh door
[ -e demo-game/PLAYER.DAT ] || build/dodode-tool demo demo-game
exec build/dodode demo-game LOCAL "$@"
