#!/bin/sh
# Runs shell_qt_smoke under Xvfb in a fresh home, with a stand-in xdg-open first on PATH that
# records what it is given: the web engine must hand nothing to the system by itself.
set -eu
smoke="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/bin" "$home/run"
chmod 700 "$home/run"
cat > "$home/bin/xdg-open" <<EOS
#!/bin/sh
echo "\$*" >> "$home/xdg-open.log"
EOS
chmod +x "$home/bin/xdg-open"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run" PATH="$home/bin:$PATH"
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
status=0
xvfb-run -a -s "-screen 0 1600x1000x24" "$smoke" || status=$?
if [ -s "$home/xdg-open.log" ]; then
  echo "FAIL the engine handed addresses to the system:"
  cat "$home/xdg-open.log"
  status=1
fi
exit "$status"
