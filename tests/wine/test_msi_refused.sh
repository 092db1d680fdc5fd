#!/bin/bash
# Installations of LarkspireCPU.msi that must not happen, each leaving the
# machine as it was:
# - the service registered already from another executable: refused before
#   anything changes, that registration and its configuration untouched;
# - the registration fails (another service holds the display name, so
#   CreateService fails and -install still writes its configuration): the
#   install fails and is rolled back, the service's key and files included.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/msi_lib.sh"

OTHER=LarkspireClash
on_exit 'wine_run sc delete "$OTHER" >/dev/null 2>&1'
on_exit clean_installation
clean_installation

# expect_msi_failed WHAT: msiexec /i fails and installs nothing.
expect_msi_failed() {
  run_msiexec /i "$(win_path "$MSI")" /qn
  [ "$MSI_STATUS" -ne 0 ] || fail "$1: msiexec /i succeeded: $MSI_OUT"
  note "$1: msiexec /i status $MSI_STATUS: $MSI_OUT"
  [ -e "$INSTALL_DIR" ] && fail "$1: left $(ls -A "$INSTALL_DIR" | tr '\n' ' ')in $INSTALL_DIR"
  expect_eq "$1: products" "" "$(installed_products)"
}

# ---- Registered from elsewhere ---------------------------------------------
install_fresh
reg_set CPUThresholdPct 40
expect_msi_failed "service registered already"
expect_eq "its ImagePath" "\"$(win_path "$LARKSPIRE_EXE")\"" "$(reg_value "$SERVICE_KEY" ImagePath)"
expect_eq "its setting" 40 "$(reg_value "$SERVICE_KEY\\Parameters" CPUThresholdPct)"
ensure_removed

# ---- Registration fails --------------------------------------------------------
wine_run reg delete "$SERVICE_KEY" /f >/dev/null 2>&1
wine_run sc create "$OTHER" binPath= 'C:\other.exe' DisplayName= 'Larkspire CPU' >/dev/null ||
  fail "sc create $OTHER"
expect_msi_failed "registration failed"
expect_contains "-install's report" "CreateService failed" "$MSI_OUT"
expect_not_installed "after the rollback"
expect_eq "the other service" STOPPED "$(wine_run sc query "$OTHER" | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p')"
