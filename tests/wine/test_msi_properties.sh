#!/bin/bash
# The settings that msiexec's properties give, for installs across a fleet:
# - FINECONTROL=yes is refused before anything changes;
# - FINECONTROL=1 CPUTHRESHOLDPCT=3.13 MAINSAMPLETIME=10 REPORTONLY=0
#   SESSIONTHRESHOLDPCT=100 MAXPAUSEMS=250 HOLDWHENBUSYPCT=0.01 (a gate that
#   any busy machine passes, so that the hold is shown) writes the values over the defaults that
#   -install writes, before the service starts, and ThrottleEvents 1 and
#   TrustedExclusions 1 as a new installation does: the service that the
#   installation starts throttles under fine control against 3.13;
# - an upgrade without properties keeps them all, and the restarted
#   service runs by them again; it adds no TrustedExclusions to a service
#   that has none (as one installed by an older package);
# - the uninstall by product code leaves no value, key, file or product.
# Wine's msiexec keeps the values through the upgrade also when their
# components are not permanent, so the permanent bit (build-msi.sh), which
# Windows needs, is not what this shows.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/msi_lib.sh"

MSI_PACKAGES+=("$NEXT_MSI")
STATUS_KEY="$SERVICE_KEY\\Status"
on_exit clean_installation
clean_installation

# Enough busy threads that the application passes 3.13% of this machine,
# each above the per-thread threshold (at most 90% of one processor).
start_spinner 1 100 0 1
cpus=$SPINNER_CPUS
kill "$SPINNER_JOB" 2>/dev/null
spinning=$((313 * cpus / 10000 + 1))
start_spinner "$spinning" 100 0 1
note "$spinning spinning thread(s) on $cpus processors: $(perl -e "printf '%.2f', $spinning * 100 / $cpus")% of the machine"
# Each held thread's target: 3.13 shared among the application's throttles.
target_pattern='[0-9]+\.[0-9]{2}'
((spinning == 1)) && target_pattern='3\.13'

# wait_for_fine_hold WHEN: a Status value of the spinner held by fine
# control against its share of 3.13, within the sampling period and the
# first control periods.
wait_for_fine_hold() {
  local i values
  for ((i = 0; i < 400; i++)); do
    values=$(reg_dump "$STATUS_KEY" | grep -E "\\|spinner\\.exe pid=$SPINNER_PID target=$target_pattern% .*controller=fine")
    [ -n "$values" ] && { note "$1: ${values#*|}"; return 0; }
    sleep 0.1
  done
  fail "$1: no throttle of spinner.exe under fine control against 3.13: $(reg_dump "$STATUS_KEY")"
}

expect_settings() { # WHEN
  expect_eq "$1: FineControl" 1 "$(reg_value "$SERVICE_KEY\\Parameters" FineControl)"
  expect_eq "$1: CPUThresholdPct" 3.13 "$(reg_value "$SERVICE_KEY\\Parameters" CPUThresholdPct)"
  expect_eq "$1: MainSampleTime" 10 "$(reg_value "$SERVICE_KEY\\Parameters" MainSampleTime)"
  expect_eq "$1: ReportOnly" 0 "$(reg_value "$SERVICE_KEY\\Parameters" ReportOnly)"
  expect_eq "$1: SessionThresholdPct" 100 "$(reg_value "$SERVICE_KEY\\Parameters" SessionThresholdPct)"
  # Not given: a new installation writes 1, an upgrade keeps it.
  expect_eq "$1: ThrottleEvents" 1 "$(reg_value "$SERVICE_KEY\\Parameters" ThrottleEvents)"
  expect_eq "$1: MaxPauseMs" 250 "$(reg_value "$SERVICE_KEY\\Parameters" MaxPauseMs)"
  expect_eq "$1: HoldWhenBusyPct" 0.01 "$(reg_value "$SERVICE_KEY\\Parameters" HoldWhenBusyPct)"
}

# ---- A value the service would not take ----------------------------------------
run_msiexec /i "$(win_path "$MSI")" FINECONTROL=yes /qn
[ "$MSI_STATUS" -ne 0 ] || fail "FINECONTROL=yes was installed: $MSI_OUT"
expect_eq "FINECONTROL=yes: service" NONE "$(service_state)"
expect_eq "FINECONTROL=yes: products" "" "$(installed_products)"
[ -e "$INSTALL_DIR" ] && fail "FINECONTROL=yes: left $(ls -A "$INSTALL_DIR" | tr '\n' ' ')"
note "FINECONTROL=yes refused with status $MSI_STATUS"

# ---- Install with the three properties ------------------------------------------
run_msiexec /i "$(win_path "$MSI")" FINECONTROL=1 CPUTHRESHOLDPCT=3.13 MAINSAMPLETIME=10 \
  REPORTONLY=0 SESSIONTHRESHOLDPCT=100 MAXPAUSEMS=250 HOLDWHENBUSYPCT=0.01 /qn
expect_eq "msiexec /i status (output: $MSI_OUT)" 0 "$MSI_STATUS"
wait_for_state RUNNING 15
expect_settings "after the install"
expect_eq "TrustedExclusions of a new installation" 1 "$(reg_value "$SERVICE_KEY\\Parameters" TrustedExclusions)"
# Everything else is what -install writes.
expect_eq "ThreadOverloadActionStart" "" "$(reg_value "$SERVICE_KEY\\Parameters" ThreadOverloadActionStart)"
expect_contains "Exceptions" "Exceptions|winlogon.exe|REG_SZ|" "$(reg_dump "$SERVICE_KEY\\Parameters")"
wait_for_fine_hold "installed"
first_pid=$(service_pids "$INSTALLED_EXE")

# ---- Upgrade without properties --------------------------------------------------
version=$(msiinfo export "$MSI" Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }' | tr -d '\r')
build_next_package "$version"
next_version=$NEXT_VERSION
wine_run reg delete "$SERVICE_KEY\\Parameters" /v TrustedExclusions /f >/dev/null ||
  fail "reg delete TrustedExclusions"
run_msiexec /i "$(win_path "$NEXT_MSI")" /qn
expect_eq "upgrade status (output: $MSI_OUT)" 0 "$MSI_STATUS"
expect_eq "installed products after the upgrade" "Larkspire CPU $next_version" "$(installed_products)"
wait_for_state RUNNING 15
[ "$(service_pids "$INSTALLED_EXE")" != "$first_pid" ] || fail "the service was not restarted by the upgrade"
expect_settings "after the upgrade"
expect_eq "TrustedExclusions after the upgrade" "" "$(reg_value "$SERVICE_KEY\\Parameters" TrustedExclusions)"
wait_for_fine_hold "upgraded"

# ---- Uninstall by product code ------------------------------------------------
# The code is the name of the installed product's Uninstall key, as the
# deployment page (docs/deploying.md) tells administrators to find it.
product_code=$(reg_dump "$UNINSTALL_KEY" |
  awk -F'|' '$2 == "DisplayName" && $4 == "Larkspire CPU" { print $1 }')
expect_eq "installed product code" \
  "$(msiinfo export "$NEXT_MSI" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }' | tr -d '\r')" \
  "$product_code"
run_msiexec /x "$product_code" /qn
expect_eq "msiexec /x status (output: $MSI_OUT)" 0 "$MSI_STATUS"
expect_not_installed "after msiexec /x"
probe=$(thread_probe suspend-counts "${SPINNER_TIDS// /,}" 10 20) || fail "thread_probe: $probe"
held=$(grep -v 'suspended=0 max=0$' <<<"$probe" || true)
[ -z "$held" ] || fail "spinning threads still held after the uninstall: $held"
note "uninstalled: no service, key, file or product left"
