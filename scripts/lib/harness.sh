# SPDX-License-Identifier: AGPL-3.0-or-later
# The private test environment: an Xvfb display with fluxbox, a session bus that knows only the
# build's service directory, and a cupsd with a file-backed default queue. Sourced by
# scripts/with-harness; every process is started here, recorded by PID and stopped by that PID.
#
# harness_start exports to the caller (and so to everything it runs):
#   DISPLAY                   the private Xvfb display (1280x800x24, fluxbox running, toolbar off)
#   DBUS_SESSION_BUS_ADDRESS  the private session bus
#   CUPS_SERVER               the private cupsd's socket; its default queue is "folio-test"
#   FOLIO_TEST_PRINT_OUTPUT   the file that queue writes each job to (each job overwrites it)
#   FOLIO_TEST_TMPDIR         a scratch folder readable by the lp user, for files to print
#   FOLIO_TEST_SERVICE_DIR    the service directory the bus was configured with
#   FOLIO_TEST_CUPSD_PID      the private cupsd's PID, for tests that stop and continue it
#   (and to the servers the bus starts: sanitizer options that write their reports to files,
#   which harness_stop prints, failing, when there are any)
#   HOME, XDG_*_HOME, XDG_RUNTIME_DIR  folders under the harness's temp dir, so that nothing reads
#                             or writes the user's own settings
#
# Settings read from the environment:
#   FOLIO_BUILD_DIR   build folder whose share/dbus-1/services the bus uses (default: build/)
#   FOLIO_TEST_KEEP   when set, the temp dir is left in place for inspection
#   FOLIO_HARNESS_NO_WM  when set, fluxbox is not started
#   FOLIO_HARNESS_SCREEN  the display's size and depth instead of 1280x800x24, for a look at a
#                     large window (the tests expect the default)

harness_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# cupsd, lpadmin and cupsreject live in the sbin folders, which Debian leaves out of an ordinary
# user's PATH; the environment and the tests that it runs find them all the same.
for harness_sbin in /usr/local/sbin /usr/sbin /sbin; do
  case ":$PATH:" in *":$harness_sbin:"*) ;; *) PATH="$PATH:$harness_sbin" ;; esac
done
export PATH
unset harness_sbin
harness_dir=""
harness_pids=()       # every daemon, in start order
harness_log() { echo "harness: $*" >&2; }

# Waits until "$@" succeeds, polling every 20 ms, for at most $1 tenths of a second.
harness_wait_for() {
  local tenths=$1; shift
  local i
  for ((i = 0; i < tenths * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  return 1
}

# Starts a daemon in a session of its own, so that its process group id is its PID and whatever it
# starts (bus-activated servers, print filters) can be stopped with it.
harness_spawn() {
  local name=$1; shift
  setsid "$@" &
  local pid=$!
  harness_pids+=("$pid")
  eval "harness_pid_$name=$pid"
}

harness_alive() { kill -0 "$1" 2>/dev/null; }

# Lists the PIDs of every descendant of the given PIDs.
harness_descendants() {
  local pid child
  for pid in "$@"; do
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
      echo "$child"
      harness_descendants "$child"
    done
  done
}

# Stops one daemon and everything it started: TERM, up to two seconds' grace, then KILL.
harness_stop_one() {
  local pid=$1 i
  local family=("$pid" $(harness_descendants "$pid"))
  kill -TERM -- "-$pid" 2>/dev/null || true
  kill -TERM "${family[@]}" 2>/dev/null || true
  # A stopped process (a test may SIGSTOP a server) ignores TERM until it is continued.
  kill -CONT "${family[@]}" 2>/dev/null || true
  # The group too: a bus-started server is in the bus's group but may no longer be its descendant,
  # and it may take a moment to end (a sanitizer build checks for leaks as it ends).
  for ((i = 0; i < 150; i++)); do
    local alive=()
    for p in "${family[@]}" $(pgrep -g "$pid" 2>/dev/null); do harness_alive "$p" && alive+=("$p"); done
    [ ${#alive[@]} -eq 0 ] && break
    sleep 0.02
  done
  family+=($(pgrep -g "$pid" 2>/dev/null))
  for p in "${family[@]}"; do
    if harness_alive "$p"; then
      harness_log "process $p did not stop on TERM; killing it"
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  wait "$pid" 2>/dev/null || true
}

# Stops everything; fails, printing them, when servers the bus started left sanitizer reports.
harness_stop() {
  local i status=0 report
  # Reverse start order: the bus and its servers (which end cleanly on TERM) before the display
  # they draw on.
  for ((i = ${#harness_pids[@]} - 1; i >= 0; i--)); do
    harness_stop_one "${harness_pids[i]}"
  done
  harness_pids=()
  if [ -n "$harness_dir" ]; then
    for report in "$harness_dir"/sanitizer/report.*; do
      [ -e "$report" ] || continue
      harness_log "a server started by the bus reported ($report):"
      cat "$report" >&2
      status=1
    done
  fi
  if [ -n "$harness_dir" ] && [ -d "$harness_dir" ]; then
    if [ -n "${FOLIO_TEST_KEEP:-}" ]; then
      harness_log "kept $harness_dir"
    else
      rm -rf "$harness_dir"
    fi
  fi
  harness_dir=""
  return "$status"
}

harness_start_display() {
  local display_file="$harness_dir/x/display"
  mkdir -p "$harness_dir/x"
  # Xvfb picks a free display number itself and writes it to the descriptor once it accepts
  # connections, which is both the choice of display and the readiness signal.
  exec {display_fd}>"$display_file"
  harness_spawn xvfb Xvfb -displayfd "$display_fd" -screen 0 "${FOLIO_HARNESS_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
    >"$harness_dir/x/xvfb.log" 2>&1
  exec {display_fd}>&-
  harness_wait_for 100 grep -q '^[0-9]' "$display_file" || {
    cat "$harness_dir/x/xvfb.log" >&2
    harness_log "Xvfb did not start"
    return 1
  }
  export DISPLAY=":$(head -n1 "$display_file")"

  [ -n "${FOLIO_HARNESS_NO_WM:-}" ] && return 0
  # fluxbox reads and writes its configuration under $HOME/.fluxbox; give it one of its own.
  local fbhome="$harness_dir/x/fluxbox-home"
  mkdir -p "$fbhome/.fluxbox"
  cat >"$fbhome/.fluxbox/init" <<EOF_INIT
session.screen0.toolbar.visible: false
session.screen0.slit.autoHide: true
session.screen0.workspaces: 1
session.screen0.focusModel: ClickFocus
session.screen0.defaultDeco: NORMAL
session.configVersion: 13
session.styleOverlay: $fbhome/.fluxbox/overlay
EOF_INIT
  # The style must not set its wallpaper: a plain grey desktop keeps screenshots predictable.
  printf 'background: none\n' >"$fbhome/.fluxbox/overlay"
  : >"$fbhome/.fluxbox/startup"
  : >"$fbhome/.fluxbox/apps"
  HOME="$fbhome" harness_spawn fluxbox fluxbox -rc "$fbhome/.fluxbox/init" \
    >"$harness_dir/x/fluxbox.log" 2>&1
  # The window manager is ready when it has announced itself on the root window.
  harness_wait_for 100 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || {
    cat "$harness_dir/x/fluxbox.log" >&2
    harness_log "fluxbox did not start"
    return 1
  }
  fbsetroot -solid '#808080' 2>/dev/null || true
}

harness_start_cups() {
  local c="$harness_dir/cups"
  mkdir -p "$c"/{conf,spool,tmp,cache,state,log,ppd} "$harness_dir/print"
  # cupsd runs its filters as lp: they need their own temp dir and a way through to the output.
  chown root:lp "$c/tmp" "$c/spool" 2>/dev/null || true
  chmod 1770 "$c/tmp"
  chmod 0777 "$harness_dir/print"

  local user_lines=""
  if [ "$(id -u)" -ne 0 ]; then
    # Not root: cupsd cannot change to lp, so it runs filters as the caller.
    user_lines="User $(id -un)
Group $(id -gn)"
    chmod 0777 "$c/tmp"
  fi

  cat >"$c/conf/cupsd.conf" <<EOF_CUPSD
LogLevel warn
Listen $c/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
JobRetryLimit 0
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF_CUPSD
  cat >"$c/conf/cups-files.conf" <<EOF_FILES
ServerRoot $c/conf
RequestRoot $c/spool
TempDir $c/tmp
CacheDir $c/cache
StateDir $c/state
AccessLog $c/log/access_log
ErrorLog $c/log/error_log
PageLog $c/log/page_log
Printcap $c/printcap
FileDevice Yes
$user_lines
EOF_FILES
  harness_spawn cupsd cupsd -f -c "$c/conf/cupsd.conf" -s "$c/conf/cups-files.conf" \
    >"$c/log/cupsd.out" 2>&1
  export CUPS_SERVER="$c/cups.sock"
  # Tests that stop the print system (SIGSTOP) to see how a stalled one is handled.
  export FOLIO_TEST_CUPSD_PID="$harness_pid_cupsd"
  harness_wait_for 100 sh -c 'lpstat -r | grep -q "is running"' || {
    cat "$c/log/cupsd.out" "$c/log/error_log" >&2 2>/dev/null
    harness_log "cupsd did not start"
    return 1
  }

  # The generic PostScript PPD is made from CUPS's sample driver once per build folder; ppdc takes
  # about a second.
  local ppd_cache="$FOLIO_BUILD_DIR/harness/generic.ppd"
  if [ ! -s "$ppd_cache" ]; then
    ppdc -d "$c/ppd" /usr/share/cups/drv/sample.drv >/dev/null
    if mkdir -p "$(dirname "$ppd_cache")" 2>/dev/null; then
      cp "$c/ppd/generic.ppd" "$ppd_cache.tmp" && mv "$ppd_cache.tmp" "$ppd_cache"
    else
      ppd_cache="$c/ppd/generic.ppd"
    fi
  fi
  export FOLIO_TEST_PRINT_OUTPUT="$harness_dir/print/out.ps"
  # lpadmin warns that PPD drivers are deprecated; the warning is not ours to fix.
  lpadmin -p folio-test -E -v "file://$FOLIO_TEST_PRINT_OUTPUT" -P "$ppd_cache" 2>/dev/null
  lpadmin -d folio-test
}

harness_start_bus() {
  local b="$harness_dir/bus"
  mkdir -p "$b" "$FOLIO_TEST_SERVICE_DIR"
  # No <standard_session_servicedirs/>: the tests must not see the user's own services.
  cat >"$b/session.conf" <<EOF_BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$b/socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$FOLIO_TEST_SERVICE_DIR</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF_BUS
  exec {bus_fd}>"$b/address"
  harness_spawn dbus dbus-daemon --nofork --nopidfile --config-file="$b/session.conf" \
    --print-address="$bus_fd" >"$b/dbus.log" 2>&1
  exec {bus_fd}>&-
  harness_wait_for 100 grep -q '^unix:' "$b/address" || {
    cat "$b/dbus.log" >&2
    harness_log "dbus-daemon did not start"
    return 1
  }
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$b/address")"
  # Servers started by the bus get the bus's activation environment, not the caller's.
  dbus-update-activation-environment DISPLAY="$DISPLAY" CUPS_SERVER="$CUPS_SERVER" \
    FOLIO_TEST_PRINT_OUTPUT="$FOLIO_TEST_PRINT_OUTPUT" HOME="$HOME" \
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" \
    XDG_CACHE_HOME="$XDG_CACHE_HOME" XDG_DATA_HOME="$XDG_DATA_HOME"
  # A server the bus starts is nobody's child: its sanitizer reports (a sanitizer build's leaks, found
  # as it ends) would go to the bus log unread, so they go to files that harness_stop reads.
  local reports="$harness_dir/sanitizer/report" supp="$harness_root/tests/harness"
  mkdir -p "$harness_dir/sanitizer"
  dbus-update-activation-environment \
    ASAN_OPTIONS="detect_leaks=1:log_path=$reports" \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:log_path=$reports" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports" \
    TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$reports"
}

harness_start() {
  export FOLIO_BUILD_DIR="${FOLIO_BUILD_DIR:-$harness_root/build}"
  # The bus reads its service folder from a configuration file elsewhere, and the tests run in
  # other folders: a relative build folder (FOLIO_BUILD_DIR=build-release) is made absolute.
  case $FOLIO_BUILD_DIR in
    /*) ;;
    *) FOLIO_BUILD_DIR="$PWD/$FOLIO_BUILD_DIR" ;;
  esac
  export FOLIO_TEST_SERVICE_DIR="$FOLIO_BUILD_DIR/share/dbus-1/services"
  harness_dir=$(mktemp -d "${TMPDIR:-/tmp}/folio-harness.XXXXXX")
  # lp must be able to pass through to the print output folder and the scratch folder.
  chmod 0711 "$harness_dir"
  mkdir -p "$harness_dir/scratch" "$harness_dir/home"/{.config,.cache,.local/share} \
    "$harness_dir/runtime"
  chmod 0755 "$harness_dir/scratch"
  chmod 0700 "$harness_dir/runtime"
  export FOLIO_TEST_TMPDIR="$harness_dir/scratch"
  export HOME="$harness_dir/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" \
    XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$harness_dir/runtime"
  # Qt must use the private X display, never a Wayland compositor of the user's.
  unset WAYLAND_DISPLAY XAUTHORITY SESSION_MANAGER DBUS_SYSTEM_BUS_ADDRESS_OVERRIDE
  export QT_QPA_PLATFORM=xcb
  # Python as a fresh machine runs it: a developer's PYTHONUNBUFFERED once hid a test child whose
  # printed line stayed in its buffer, and PYTHONDONTWRITEBYTECODE the caches an install leaves.
  unset PYTHONUNBUFFERED PYTHONDONTWRITEBYTECODE

  harness_start_display && harness_start_cups && harness_start_bus
}
