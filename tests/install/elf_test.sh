#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-3.0-or-later
# The built plug-in and probe, as they will be installed: SDK search path,
# load-time link to the SDK, and the plug-in's exports.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
check_elf "$@"
echo ok
