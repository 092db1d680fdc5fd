#!/bin/bash
# Builds the service's Windows Installer package with wixl (msitools):
#   build-msi.sh EXE VERSION OUTPUT
# EXE is the LarkspireCPU.exe to package (any file name), VERSION the
# product version (X.Y.Z), OUTPUT the .msi to write.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: build-msi.sh EXE VERSION OUTPUT" >&2
  exit 2
fi
exe=$(realpath "$1")
output=$(realpath -m "$3")
wxs="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/LarkspireCPU.wxs"

# wixl takes File/@Source relative to the current folder only: the package's
# files are staged in one folder, the executable under its own name beside
# the policy templates. wixl leaves out what it cannot express with no more
# than a GLib message and status 0, so any message fails the build.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/"
cp -r "$(dirname "$wxs")/policy" "$stage/policy"
messages=$(cd "$stage" &&
  wixl -a x64 -D Version="$2" -D ExeName="$(basename "$exe")" -o "$output" "$wxs" 2>&1) || {
  echo "$messages" >&2
  exit 1
}
if [ -n "$messages" ]; then
  echo "$messages" >&2
  rm -f "$output"
  exit 1
fi

# The executable's version, which wixl leaves out: without one the file
# counts as unversioned data, and Windows Installer may keep the old one on
# an upgrade. Its version resource holds the project's version, the
# package's version.
msibuild "$output" -q "UPDATE \`File\` SET \`Version\` = '$2.0' WHERE \`File\` = 'LarkspireCPU.exe'"

# The record of held threads that the running service keeps beside its
# executable (LarkspireCPU.ledger) is not one of the package's files: it is
# removed with the component at uninstall (msidbRemoveFileInstallModeOnRemove,
# 2), which wixl has no element for. An upgrade keeps it.
msibuild "$output" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('Ledger', 'ServiceExe', 'LarkspireCPU.ledger', 'INSTALLFOLDER', 2)"

# Rollback actions: the deferred actions named Rollback* get the rollback
# bit (msidbCustomActionTypeRollback, 0x100), which wixl cannot write.
msiinfo export "$output" CustomAction | tail -n +4 |
  while IFS=$'\t' read -r action type _; do
    [[ "$action" == Rollback* ]] || continue
    if (((type & 0x400) == 0)); then
      echo "build-msi.sh: $action is not a deferred action" >&2
      rm -f "$output"
      exit 1
    fi
    msibuild "$output" -q "UPDATE \`CustomAction\` SET \`Type\` = $((type | 0x100)) WHERE \`Action\` = '$action'"
  done

# The settings that msiexec's properties give (FINECONTROL, CPUTHRESHOLDPCT,
# MAINSAMPLETIME, REPORTONLY, SESSIONTHRESHOLDPCT, THROTTLEEVENTS,
# METRICSFOLDER, MAXPAUSEMS, HOLDWHENBUSYPCT, TRUSTEDEXCLUSIONS): each one's component is installed only where its property
# is given (a component condition) and is permanent
# (msidbComponentAttributesPermanent, 0x10), so that removing the product an
# upgrade replaces leaves the value; wixl has neither. The properties are
# secure ones, so that they reach the installation's server side also in a
# managed installation.
for setting in FineControlSetting:FINECONTROL ThresholdSetting:CPUTHRESHOLDPCT \
               SampleTimeSetting:MAINSAMPLETIME ReportOnlySetting:REPORTONLY \
               SessionThresholdSetting:SESSIONTHRESHOLDPCT ThrottleEventsSetting:THROTTLEEVENTS \
               MetricsFolderSetting:METRICSFOLDER MaxPauseSetting:MAXPAUSEMS \
               HoldWhenBusySetting:HOLDWHENBUSYPCT TrustedExclusionsSetting:TRUSTEDEXCLUSIONS; do
  component=${setting%%:*} property=${setting#*:}
  attributes=$(msiinfo export "$output" Component | tail -n +4 |
    awk -F'\t' -v c="$component" '$1 == c { print $4 }')
  if [ -z "$attributes" ]; then
    echo "build-msi.sh: no component $component" >&2
    rm -f "$output"
    exit 1
  fi
  msibuild "$output" -q "UPDATE \`Component\` SET \`Attributes\` = $((attributes | 0x10)), \`Condition\` = '$property' WHERE \`Component\` = '$component'"
done
secure=$(msiinfo export "$output" Property | tail -n +4 |
  awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')
msibuild "$output" -q "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}FINECONTROL;CPUTHRESHOLDPCT;MAINSAMPLETIME;REPORTONLY;SESSIONTHRESHOLDPCT;THROTTLEEVENTS;METRICSFOLDER;MAXPAUSEMS;HOLDWHENBUSYPCT;TRUSTEDEXCLUSIONS' WHERE \`Property\` = 'SecureCustomProperties'"
