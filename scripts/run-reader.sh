#!/usr/bin/env bash
# Installs what is needed, builds the reader "Verdanthe" and its sample book
# tables, writes the tables into a folder, points the reader's settings file
# (kelmorvan.ini, section [Z], key UserPath) at it and starts the reader.
#
#   bash scripts/run-reader.sh [FOLDER]
#
# FOLDER defaults to ~/tarnquill/verdanthe-samples; the tables are written
# once (delete the folder to have them written again). A settings file that
# this script did not write is never changed: the reader then runs with a
# settings file of its own under build/default/reader-config instead.
# Without a display the reader runs offscreen and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
folder="${1:-$HOME/tarnquill/verdanthe-samples}"
marker="; written by scripts/run-reader.sh"

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target verdanthe verdanthe-sample-books
build="$root/build/default"

if ! ls "$folder" 2>/dev/null | grep -qi '^a_book\.dat$'; then
  "$build/app/verdanthe-sample-books" "$folder"
fi
folder="$(cd "$folder" && pwd)"

config="${XDG_CONFIG_HOME:-$HOME/.config}"
settings="$config/kelmorvan.ini"
if [ -f "$settings" ] && ! grep -qxF "$marker" "$settings"; then
  echo "run-reader: $settings is not this script's; leaving it as it is and"
  echo "run-reader: running the reader with a settings file under $build/reader-config"
  config="$build/reader-config"
  settings="$config/kelmorvan.ini"
fi
mkdir -p "$config"
printf '%s\r\n[Z]\r\nUserPath=%s\r\n' "$marker" "$folder" > "$settings"
echo "run-reader: $settings points the reader at $folder"

args=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  shot="$build/verdanthe-screenshot.png"
  echo "run-reader: no display found; the reader runs offscreen and saves a screenshot to $shot"
  args=(--screenshot "$shot")
  export QT_QPA_PLATFORM=offscreen
fi
XDG_CONFIG_HOME="$config" exec "$build/app/verdanthe" "${args[@]}"
