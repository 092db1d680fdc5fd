# Helpers of the Windows Installer package's tests; sourced after lib.sh.

MSI="$LARKSPIRE_BUILD_DIR/LarkspireCPU.msi"
MSI_BUILDER="$WINE_TESTS_DIR/../../packaging/build-msi.sh"
INSTALL_DIR="$WINEPREFIX/drive_c/Program Files/Larkspire CPU"
INSTALLED_EXE='C:\Program Files\Larkspire CPU\LarkspireCPU.exe'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
EVENT_SOURCE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\LarkspireCPU'

[ -f "$MSI" ] || fail "$MSI is missing: the windows build makes it (target msi)"

# run_msiexec ARGS...: Wine's msiexec in the session; sets MSI_STATUS and
# MSI_OUT (its output, which holds what -install and -remove print).
MSI_STATUS=
MSI_OUT=
run_msiexec() {
  MSI_OUT=$(wine_run msiexec "$@" </dev/null 2>&1)
  MSI_STATUS=$?
}

# The installed products' "DisplayName DisplayVersion" lines for Larkspire CPU.
installed_products() {
  wine_run reg query "$UNINSTALL_KEY" /s 2>/dev/null | perl -ne '
    chomp;
    if (/^HKEY_/) { print "$name $version\n" if $name eq "Larkspire CPU"; $name = $version = ""; }
    $name = $1 if /^    DisplayName    REG_SZ    (.*)$/;
    $version = $1 if /^    DisplayVersion    REG_SZ    (.*)$/;
    END { print "$name $version\n" if $name eq "Larkspire CPU"; }'
}

# image_pids WINDOWSPATH: the Linux pids of this prefix's processes whose
# image is that file.
image_pids() {
  local dir cmd
  for dir in /proc/[0-9]*; do
    cmd=$(tr '\0' '\n' 2>/dev/null <"$dir/cmdline" | head -1) || continue
    [ "${cmd,,}" == "${1,,}" ] || continue
    tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      echo "${dir#/proc/}"
  done
}

# service_pids WINDOWSPATH: image_pids without the warden the service starts
# beside itself (the same image, run with -warden).
service_pids() {
  local pid
  for pid in $(image_pids "$1"); do
    [ "$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | sed -n 2p)" == -warden ] || echo "$pid"
  done
}

# What -install registers and writes, as reg_dump lines, with EXE in place
# of the executable's path: the service key's own values, Parameters,
# Statistics, and the event source's key.
installed_configuration() { # EXE's Windows path
  { reg_dump "$SERVICE_KEY"; reg_dump "$EVENT_SOURCE_KEY" | sed 's/^/event source:/'; } |
    grep -E '^(\||Parameters|Statistics|event source:)' | grep -vi '|(Default)|' |
    perl -pe 'BEGIN { $exe = shift @ARGV; } s/\Q$exe\E/EXE/gi' "$1" | LC_ALL=C sort -f
}

# Leaves no product, service, key or installed file behind, whatever state
# a test ended in; never fails. Takes the packages that may be installed.
MSI_PACKAGES=("$MSI")
clean_installation() {
  local package
  for package in "${MSI_PACKAGES[@]}"; do
    [ -f "$package" ] && run_msiexec /x "$(win_path "$package")" /qn
  done
  quiet_remove
  wine_run reg delete "$SERVICE_KEY" /f >/dev/null 2>&1
  rm -rf "$INSTALL_DIR"
  return 0
}

# expect_not_installed WHAT: no service, no key (the service's, the event
# source's), no file, no product.
expect_not_installed() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$(service_state)" == NONE ] && break
    sleep 0.1
  done
  expect_eq "$1: service" NONE "$(service_state)"
  wine_run reg query "$SERVICE_KEY" >/dev/null 2>&1 && fail "$1: the service key is still there"
  wine_run reg query "$EVENT_SOURCE_KEY" >/dev/null 2>&1 && fail "$1: the event source is still registered"
  [ -e "$INSTALL_DIR" ] && fail "$1: left $(ls -A "$INSTALL_DIR" | tr '\n' ' ')in $INSTALL_DIR"
  expect_eq "$1: products" "" "$(installed_products)"
  expect_eq "$1: processes of the installed image" "" "$(image_pids "$INSTALLED_EXE")"
}

# build_next_package VERSION: the package of the next version, NEXT_VERSION
# (VERSION's last number plus one), at NEXT_MSI; its executable differs from
# the installed one (so that its replacement shows) and lies in NEXT_DIR.
NEXT_DIR="$TEST_TMP/next"
NEXT_MSI="$TEST_TMP/LarkspireCPU-next.msi"
NEXT_VERSION=
build_next_package() {
  local major minor patch
  IFS=. read -r major minor patch <<<"$1"
  NEXT_VERSION="$major.$minor.$((patch + 1))"
  mkdir -p "$NEXT_DIR"
  cp "$LARKSPIRE_EXE" "$NEXT_DIR/LarkspireCPU.exe"
  printf 'next package' >>"$NEXT_DIR/LarkspireCPU.exe"
  bash "$MSI_BUILDER" "$NEXT_DIR/LarkspireCPU.exe" "$NEXT_VERSION" "$NEXT_MSI" ||
    fail "building the $NEXT_VERSION package"
}
