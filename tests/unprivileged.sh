#!/bin/sh
# Runs a command with permission bits in force, as they bind an ordinary
# user. Root's capabilities override them, so root (CI) runs it as root without
# any: still uid 0, it reaches a build tree in a private directory such as
# /root, which another user could not. Anyone else runs it as they are.
if [ "$(id -u)" = 0 ]; then
  exec setpriv --bounding-set=-all --inh-caps=-all --securebits=+noroot,+noroot_locked "$@"
fi
exec "$@"
