#!/usr/bin/perl
# Turns Wine's event-log trace into one line per entry, "ID TYPE TEXT": the
# decimal event id, the type as Wine prints it (0x0001 error, 0x0002
# warning, 0x0004 information) and the entry's text.
#
# Wine prints each entry as two lines from the same thread: a ReportEventA
# line with handle, type, category and id, then the text; lines of other
# threads may come between. Reads standard input and flushes each entry as
# it completes, so that it can follow a growing log.
#   parse-events.pl < wine-session.log
use strict;
use warnings;

$| = 1;
my %pending;    # thread prefix => "ID TYPE" awaiting its text
while (my $line = <STDIN>) {
    $line =~ s/\r?\n\z//;
    $line =~ s/\r//g;
    if ($line =~ /:fixme:advapi:ReportEventA \((.*)/) {
        my ($tid) = split /:/, $line;
        my (undef, $type, undef, $id) = split /,/, $1;
        next unless defined $id;
        $pending{$tid} = sprintf '%d %s', hex $id, $type;
    } elsif ($line =~ /:eventlog:ReportEventW L"/) {
        my ($tid) = split /:/, $line;
        next unless exists $pending{$tid};
        (my $text = $line) =~ s/^[^"]*L"//;
        $text =~ s/"$//;
        print "$pending{$tid} $text\n";
        delete $pending{$tid};
    }
}
