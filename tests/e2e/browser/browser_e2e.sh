#!/usr/bin/env bash
# The extension in a real browser: Debian's chromium, headless, with the unpacked extension
# and the host registered by "kestrix --register-browser" in a profile of its own, driven by
# playwright-core against pages of a local nginx, handing links to a running kestrix
# (offscreen, its own profile). Checks:
#   - a click on a link to a .zip lands in kestrix byte-exact; the browser keeps no download;
#   - a download the server gives only with the browser's session cookie arrives too;
#   - a link to a type that is not watched stays the browser's download;
#   - the two context-menu handlers hand over one link and all links of a page.
# Usage: browser_e2e.sh <kestrix> (kestrix-browser-host beside it)
set -euo pipefail
KESTRIX=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/../../.." && pwd)
source "$HERE/../e2e_common.sh"

[[ -x /usr/bin/chromium ]] || { echo "FAIL: /usr/bin/chromium is missing (scripts/setup.sh installs it)" >&2; exit 1; }
[[ -x "$(dirname "$KESTRIX")/kestrix-browser-host" ]] || { echo "FAIL: no kestrix-browser-host beside $KESTRIX" >&2; exit 1; }
if [[ ! -d "$HERE/node_modules/playwright-core" ]]; then
  (cd "$HERE" && npm ci --no-audit --no-fund >/dev/null) || { echo "FAIL: npm ci in $HERE" >&2; exit 1; }
fi

WORK=$(mktemp -d /tmp/kestrix-browser-e2e-XXXXXX)
KPID=""
cleanup() {
  [[ -n "$KPID" ]] && kill "$KPID" 2>/dev/null || true
  [[ -n "${NGINX_PID:-}" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- browser steps" >&2; cat "$WORK/steps.json" >&2 2>/dev/null || true
  echo "--- program output" >&2; cat "$WORK/kestrix.log" >&2 || true
  echo "--- nginx access log" >&2; cat "$WORK/nginx/logs/access.log" >&2 || true
  exit 1
}

# The pages and files.
mkdir -p "$WORK/www/private"
head -c 2500000 /dev/urandom > "$WORK/www/click.zip"
head -c 1500000 /dev/urandom > "$WORK/www/one.zip"
head -c 1200000 /dev/urandom > "$WORK/www/private/secret.zip"
head -c 1000 /dev/urandom > "$WORK/www/notes.txt"
cat > "$WORK/www/page.html" <<'HTML'
<html><body>
<a id="click" href="/click.zip">click me</a>
<a id="secret" href="/private/secret.zip">secret</a>
<a id="notes" href="/notes.txt">notes</a>
</body></html>
HTML
cat > "$WORK/www/links.html" <<'HTML'
<html><body>
<a href="/a.zip">First file</a> <a href="b.exe"><b>Second</b> file</a>
<a href="javascript:void(0)">script</a> <a href="/a.zip">First again</a>
<img src="/pic.png">
</body></html>
HTML
chmod 755 "$WORK"
chmod -R a+rX "$WORK/www"
start_nginx "$WORK" "$WORK/www"
# The page hands out a session cookie; /private/ answers only with it.
sed -i "s|    location /slow/ { limit_rate 300k; }|    location = /page.html { add_header Set-Cookie \"session=k11e2e; Path=/\"; }\n    location /private/ { if (\$cookie_session != \"k11e2e\") { return 403; } }|" "$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s reload
BASE="http://127.0.0.1:$NGINX_PORT"
wait_for 20 bash -c "[[ \$(curl -s -o /dev/null -w '%{http_code}' $BASE/private/secret.zip) == 403 ]]" ||
  fail "nginx does not guard /private/"

sandbox_profile "$WORK"
printf '[Software\\Kestrix]\nMonitor IE=dword:0x00000001\nFile Type=sz:.ZIP;.EXE;\n' > "$KESTRIX_HOME/registry.txt"
cat > "$KESTRIX_HOME/Option.xml" <<'XML'
<Kestrix>
<Settings>
<Item name="Monitor download Confirm" type="numeric">0</Item>
<Item name="Default Language" type="string">kxchs.ini</Item>
</Settings>
</Kestrix>
XML
# The browser's profile is chromium's default folder, so that the registration's folder is
# the one the browser reads.
PROFILE="$XDG_CONFIG_HOME/chromium"
mkdir -p "$PROFILE" "$WORK/browser-downloads"

MANIFEST="$PROFILE/NativeMessagingHosts/org.kestrix.browser_host.json"
"$KESTRIX" --register-browser > "$WORK/register.txt" || fail "kestrix --register-browser failed"
grep -qx "wrote $MANIFEST" "$WORK/register.txt" || fail "no manifest for chromium: $(cat "$WORK/register.txt")"
"$KESTRIX" --unregister-browser > "$WORK/unregister.txt" || fail "kestrix --unregister-browser failed"
[[ ! -e "$MANIFEST" ]] || fail "the manifest outlived --unregister-browser"

# Exported: the browser host starts kestrix again for the menu entries.
export QT_QPA_PLATFORM=offscreen
"$KESTRIX" > "$WORK/kestrix.log" 2>&1 &
KPID=$!
wait_for 30 has_socket "$XDG_RUNTIME_DIR" || fail "kestrix opened no instance socket"
# Every start registers the host again.
wait_for 30 test -f "$MANIFEST" || fail "the start of kestrix wrote no manifest"

# browse <step>...: one run of the browser; what it saw goes to steps.json.
browse() {
  node "$HERE/drive_chromium.js" "$SOURCE/browser/extension" "$PROFILE" "$BASE" \
    "$WORK/browser-downloads" "$@" >> "$WORK/steps.json" 2> "$WORK/node.log" ||
    fail "the browser run failed: $(cat "$WORK/node.log")"
}
browse "click /page.html click" "click /page.html secret" "click /page.html notes" \
  "one /page.html /one.zip"

# step_field <step> <python expression over the step's result r>
step_field() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["step"] == sys.argv[2]:
        print(eval(sys.argv[3]))
' "$WORK/steps.json" "$1" "$2"
}

same_file() {
  [[ -f "$2" ]] && [[ "$(sha256sum < "$1")" == "$(sha256sum < "$2")" ]]
}

# Caught clicks: the program has the file, the browser neither a download entry nor a file.
for f in click.zip private/secret.zip; do
  name=$(basename "$f")
  step="click /page.html ${name%.zip}"
  [[ $(step_field "$step" 'r["downloads"]["created"]') -ge 1 ]] || fail "$step: the browser started no download"
  [[ $(step_field "$step" 'r["downloads"]["created"] == r["downloads"]["erased"]') == True ]] ||
    fail "$step: the browser kept a download"
  [[ $(step_field "$step" 'len(r["downloads"]["left"])') == 0 ]] || fail "$step: downloads are still listed"
  wait_for 60 same_file "$WORK/www/$f" "$XDG_DOWNLOAD_DIR/$name" || fail "$name did not arrive byte-exact in kestrix"
  [[ ! -e "$WORK/browser-downloads/$name" ]] || fail "the browser saved $name as well"
done

# Not a watched type: the browser keeps its own download.
[[ $(step_field "click /page.html notes" 'r["downloads"]["erased"]') == 0 ]] || fail "notes.txt was taken away from the browser"
wait_for 30 same_file "$WORK/www/notes.txt" "$WORK/browser-downloads/notes.txt" || fail "the browser did not save notes.txt"
[[ ! -e "$XDG_DOWNLOAD_DIR/notes.txt" ]] || fail "kestrix fetched notes.txt"

# The menu entry for one link: the program adds it (no confirmation set) and fetches it.
[[ $(step_field "one /page.html /one.zip" 'r["answer"]["ok"]') == True ]] || fail "the one-link handler failed"
wait_for 60 same_file "$WORK/www/one.zip" "$XDG_DOWNLOAD_DIR/one.zip" || fail "one.zip did not arrive through the menu"

# The menu entries carry the names of the program's language.
[[ $(step_field "one /page.html /one.zip" 'r["menuTitles"]["kestrix-one-link"]') == "使用 Kestrix 下载" ]] ||
  fail "the one-link entry is not named in the program's language"
[[ $(step_field "one /page.html /one.zip" 'r["menuTitles"]["kestrix-all-links"]') == "使用 Kestrix 下载全部链接" ]] ||
  fail "the all-links entry is not named in the program's language"

# The program sent the browser's user agent with the guarded file, never its own.
guarded=$(grep '"GET /private/secret.zip' "$WORK/nginx/logs/access.log" | grep -v curl)
[[ $(grep -c ' 20[06] ' <<< "$guarded") -ge 2 ]] || fail "not both the browser and the program fetched the guarded file"
! grep -v HeadlessChrome <<< "$guarded" || fail "a request for the guarded file without the browser's user agent"

# The hand-over file is shared by all hand-overs: the next one waits until this one is done.
browse "all /links.html"

# The menu entry for all links: the page's links in the list layout, each once, scripts left out.
[[ $(step_field "all /links.html" 'r["answer"]["ok"]') == True ]] || fail "the all-links handler failed"
expected=$(printf '%s\n' "$BASE/links.html" "$BASE/a.zip" "First file" "$BASE/b.exe" "Second file" "$BASE/pic.png" "Image")
[[ "$(cat "$XDG_RUNTIME_DIR/kestrix/TEMPURL.TXT")" == "$expected" ]] ||
  fail "the link list differs: $(cat "$XDG_RUNTIME_DIR/kestrix/TEMPURL.TXT")"

kill -0 "$KPID" || fail "kestrix ended during the test"
echo "browser e2e: all checks passed"
