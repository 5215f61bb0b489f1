#!/usr/bin/env bash
# Runs a command with a desktop keyring of its own: a private session bus
# (dbus-run-session) on which a gnome-keyring-daemon serves the Secret
# Service from a throw-away folder, its login keyring unlocked with a
# throw-away password. Bus and daemon end with the command.
set -euo pipefail
if [ -z "${WITH_KEYRING_BUS:-}" ]; then
  exec env WITH_KEYRING_BUS=1 dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A daemon the bus starts by itself (a client calling while none runs) uses
# these folders too, never the user's own keyring.
dbus-update-activation-environment XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
password=$(head -c 18 /dev/urandom | base64)
eval "$(printf '%s' "$password" | gnome-keyring-daemon --daemonize --unlock --components=secrets)"
unset password
# The daemon forks before it has taken its name on the bus. A client that
# asks sooner makes the bus start a second daemon, one whose keyring is not
# unlocked (seen in CI as a store that failed on an unlock prompt), so wait
# for the name to have its owner.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 400 ]; then
    echo "with-keyring: the keyring daemon did not take its name on the bus within 20 s" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
