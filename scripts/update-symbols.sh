#!/usr/bin/env bash
# Writes cmake/debian/libzor-conf-rozivizaz.symbols anew from what the
# libraries of a package build export, then builds and checks the Debian
# packages with it (scripts/check-deb.sh, whose build directory it uses).
# Run it when the exported interface changes on purpose, and review the diff:
# a symbol that is gone breaks the ABI and needs a new SONAME; a new one is
# listed with this version. The symbols already listed keep theirs.
# Runs from any directory: bash scripts/update-symbols.sh
set -euo pipefail
ZOR_UPDATE_SYMBOLS=1 exec bash "$(dirname "${BASH_SOURCE[0]}")/check-deb.sh" "$@"
