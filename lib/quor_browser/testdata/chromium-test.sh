#!/bin/sh
# The tests' browser: Debian's chromium as the tests need it. They run as root, where
# Chromium will not start with its sandbox, and must stay off the network.
exec "$(command -v chromium || echo /usr/bin/chromium)" --no-sandbox \
  --disable-background-networking --disable-component-update --disable-sync --no-first-run "$@"
