#!/bin/bash
# LarkspireCPU.msi, installed quietly, upgraded by a package of a higher
# version and uninstalled:
# - the install leaves the executable under Program Files with the Group
#   Policy templates beside it in policy\, the service running from there,
#   and exactly the registration and configuration that -install writes,
#   with ThrottleEvents 1 besides;
# - the upgrade replaces the executable, restarts the service on it and keeps
#   a changed setting, an added Applications entry and a statistic (neither
#   -install nor -remove may run);
# - the uninstall stops the service through its stop control, so that a
#   thread it holds runs again, and leaves no service, key, file or product.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/msi_lib.sh"

MSI_PACKAGES+=("$NEXT_MSI")
on_exit clean_installation
clean_installation

# What a console -install of the built executable writes.
ensure_removed
wine_run reg delete "$SERVICE_KEY" /f >/dev/null 2>&1
run_exe -install
expect_eq "reference -install" $'Larkspire CPU installed.\n' "$RUN_OUT"
expected_configuration=$(installed_configuration "$(win_path "$LARKSPIRE_EXE")")
# and ThrottleEvents 1 and TrustedExclusions 1, which a new installation of
# the package writes.
expected_configuration=$(LC_ALL=C sort -f <<<"$expected_configuration
Parameters|ThrottleEvents|REG_SZ|1
Parameters|TrustedExclusions|REG_SZ|1")
expect_contains "reference configuration" "Parameters|CPUThresholdPct|REG_SZ|15" "$expected_configuration"
run_exe -remove
expect_eq "after the reference -install" NONE "$(service_state)"

# ---- Install ----------------------------------------------------------------
run_msiexec /i "$(win_path "$MSI")" /qn
expect_eq "msiexec /i status (output: $MSI_OUT)" 0 "$MSI_STATUS"
note "msiexec /i: $MSI_OUT"
cmp -s "$LARKSPIRE_EXE" "$INSTALL_DIR/LarkspireCPU.exe" || fail "the installed executable is not the built one"
# Beside it the Group Policy templates, and once the service runs, the
# record of held threads it keeps.
expect_eq "files installed" $'LarkspireCPU.exe\npolicy' "$(ls -A "$INSTALL_DIR" | grep -vx LarkspireCPU.ledger)"
templates="$WINE_TESTS_DIR/../../packaging/policy"
expect_eq "policy templates installed" $'./LarkspireCPU.admx\n./en-US\n./en-US/LarkspireCPU.adml' \
  "$(cd "$INSTALL_DIR/policy" && find . -mindepth 1 | LC_ALL=C sort)"
for template in LarkspireCPU.admx en-US/LarkspireCPU.adml; do
  cmp -s "$templates/$template" "$INSTALL_DIR/policy/$template" || fail "the installed $template is not the source's"
done
wait_for_state RUNNING 15
expect_eq "ImagePath" "\"$INSTALLED_EXE\"" "$(reg_value "$SERVICE_KEY" ImagePath)"
first_pid=$(service_pids "$INSTALLED_EXE")
[[ "$first_pid" =~ ^[0-9]+$ ]] || fail "not one process of $INSTALLED_EXE: [$first_pid]"
expect_eq "registration and configuration" "$expected_configuration" \
  "$(installed_configuration "$INSTALLED_EXE")"
version=$(msiinfo export "$MSI" Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }' | tr -d '\r')
expect_eq "installed products" "Larkspire CPU $version" "$(installed_products)"
note "installed $version, running from $INSTALLED_EXE"

# ---- Upgrade ----------------------------------------------------------------
# A runaway thread for the restarted service to hold, where this machine
# allows one (see scan_threshold); the base threshold is the changed setting.
start_spinner 1 100 0 1
if threshold=$( (scan_threshold "$SPINNER_CPUS") 2>/dev/null); then
  [ "$threshold" -eq 15 ] && threshold=14
  reg_set MainSampleTime 10
else
  note "no thread to hold on $SPINNER_CPUS processors: the release at uninstall is not checked"
  kill "$SPINNER_JOB" 2>/dev/null
  SPINNER_TIDS=
  threshold=40
fi
reg_set CPUThresholdPct "$threshold"
reg_set -k "$SERVICE_KEY\\Parameters\\Applications" spinner.exe "$threshold"
reg_set -k "$SERVICE_KEY\\Statistics\\Count" notepad.exe 3 REG_DWORD

# The next version: a higher version number, which the package also states
# as its executable's (as a rebuilt one would carry), and an executable that
# differs from the installed one, so that its replacement shows.
build_next_package "$version"
next_version=$NEXT_VERSION

run_msiexec /i "$(win_path "$NEXT_MSI")" /qn
expect_eq "upgrade status (output: $MSI_OUT)" 0 "$MSI_STATUS"
expect_eq "upgrade output (neither -install nor -remove)" "" "$MSI_OUT"
cmp -s "$NEXT_DIR/LarkspireCPU.exe" "$INSTALL_DIR/LarkspireCPU.exe" || fail "the executable was not replaced"
wait_for_state RUNNING 15
next_pid=$(service_pids "$INSTALLED_EXE")
[[ "$next_pid" =~ ^[0-9]+$ ]] || fail "not one process of $INSTALLED_EXE after the upgrade: [$next_pid]"
[ "$next_pid" != "$first_pid" ] || fail "the service still runs the old executable (pid $first_pid)"
expect_eq "CPUThresholdPct kept" "$threshold" "$(reg_value "$SERVICE_KEY\\Parameters" CPUThresholdPct)"
expect_eq "Applications entry kept" "$threshold" \
  "$(reg_value "$SERVICE_KEY\\Parameters\\Applications" spinner.exe)"
expect_eq "statistic kept" 0x3 "$(reg_value "$SERVICE_KEY\\Statistics\\Count" notepad.exe)"
expect_eq "ImagePath after the upgrade" "\"$INSTALLED_EXE\"" "$(reg_value "$SERVICE_KEY" ImagePath)"
expect_eq "installed products after the upgrade" "Larkspire CPU $next_version" "$(installed_products)"
note "upgraded to $next_version: settings and statistics kept, the new executable running"

# ---- Uninstall --------------------------------------------------------------
if [ -n "${SPINNER_TIDS:-}" ]; then
  for ((i = 0; i < 400; i++)); do
    [ -n "$(reg_value "$SERVICE_KEY\\Statistics\\Count" spinner.exe)" ] && break
    sleep 0.1
  done
  probe=$(thread_probe suspend-counts "$SPINNER_TIDS" 40 25) || fail "thread_probe: $probe"
  [[ "$probe" =~ suspended=([1-9][0-9]*) ]] || fail "the spinning thread is not held: $probe"
  note "held before the uninstall: $probe"
fi

run_msiexec /x "$(win_path "$NEXT_MSI")" /qn
expect_eq "msiexec /x status (output: $MSI_OUT)" 0 "$MSI_STATUS"
note "msiexec /x: $MSI_OUT"
expect_not_installed "after msiexec /x"
if [ -n "${SPINNER_TIDS:-}" ]; then
  probe=$(thread_probe suspend-counts "$SPINNER_TIDS" 20 20) || fail "thread_probe: $probe"
  expect_eq "suspend count after the uninstall" "tid=$SPINNER_TIDS samples=20 suspended=0 max=0" "$probe"
fi
note "uninstalled: no service, key, file or product left"
