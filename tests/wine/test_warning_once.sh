#!/bin/bash
# A warning that the service would otherwise write at every sampling
# period: one Accounts entry out of range, for the account every Wine
# process runs as, under fine control at a 10-s period, over 3 minutes
# (18 periods) gives warning 1861 once.
source "$(dirname "$0")/lib.sh"

remove_service_at_exit
install_fresh
start_spinner 1 10 0 1
reg_set FineControl 1
reg_set MainSampleTime 10
reg_set -k "$SERVICE_KEY\\Parameters\\Accounts" "$(whoami)" 250
mark=$(event_mark)
start_service
first=$(wait_for_event "$mark" 1861 30)
expect_match "warning 1861" \
  "1861 0x0002 Account <$(whoami)> session budget <REG_SZ ..250..> is out of range .* - SessionThresholdPct applies" \
  "$first"
sleep 180
count=$(events_since "$mark" | awk '$1 == 1861' | wc -l)
note "warning 1861 written $count times in 3 minutes"
expect_eq "warnings 1861 in 3 minutes" 1 "$count"
stop_service
