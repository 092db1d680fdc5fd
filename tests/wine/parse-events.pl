#!/usr/bin/perl
# Turns Wine's event-log trace into one line per entry, "ID TYPE TEXT": the
# decimal event id, the type as Wine prints it (0x0001 error, 0x0002
# warning, 0x0004 information) and the entry's text as Event Viewer shows
# it. With --fields, "ID TYPE FIELD|FIELD|..." instead: the entry's strings
# as they were written (its EventData).
#
# Wine prints each entry as a ReportEventA line with handle, type,
# category, id and string count, then one line per string, from the same
# thread; lines of other threads may come between. An entry of an id from
# 1800 on carries one string per field of its catalogue text
# (service/event_catalogue.cpp), which this puts back in the text's
# conversions in order, as the message table does; an earlier id's one
# string is its text. Reads standard input and flushes each entry as it
# completes, so that it can follow a growing log.
#   parse-events.pl [--fields] < wine-session.log
use strict;
use warnings;
use File::Basename qw(dirname);

my $fields_wanted = @ARGV && $ARGV[0] eq '--fields';
my $field_events_from = 1800;

# Each id with fields and its catalogue text.
my %format;
my $catalogue = dirname(__FILE__) . '/../../service/event_catalogue.cpp';
if (open my $source, '<', $catalogue) {
    local $/;
    my $text = <$source>;
    while ($text =~ /\{EV_[A-Z0-9_]+,\s*(\d+),\s*[A-Z_]+,\s*"([^"]*)"\s*\}/g) {
        $format{$1} = $2 if $1 >= $field_events_from;
    }
}

sub rendered {
    my ($id, @strings) = @_;
    return $strings[0] // '' unless exists $format{$id};
    my $text = $format{$id};
    $text =~ s/%(%|[-+ #0-9]*[a-zA-Z])/$1 eq '%' ? '%' : (shift(@strings) \/\/ '')/ge;
    return $text;
}

$| = 1;
my %pending;    # thread prefix => [id, type, strings still to come, strings]

sub finish {
    my ($tid) = @_;
    my ($id, $type, undef, $strings) = @{$pending{$tid}};
    delete $pending{$tid};
    my $shown = $fields_wanted ? join('|', @$strings) : rendered($id, @$strings);
    print "$id $type $shown\n";
}

while (my $line = <STDIN>) {
    $line =~ s/\r?\n\z//;
    $line =~ s/\r//g;
    if ($line =~ /:fixme:advapi:ReportEventA \((.*)/) {
        my ($tid) = split /:/, $line;
        my (undef, $type, undef, $id, undef, $count) = split /,/, $1;
        next unless defined $count;
        $id = hex $id;
        $pending{$tid} = [$id, $type, hex $count, []];
        finish($tid) if $pending{$tid}[2] == 0;
    } elsif ($line =~ /:eventlog:ReportEventW L"/) {
        my ($tid) = split /:/, $line;
        next unless exists $pending{$tid};
        (my $text = $line) =~ s/^[^"]*L"//;
        $text =~ s/"$//;
        push @{$pending{$tid}[3]}, $text;
        finish($tid) if --$pending{$tid}[2] <= 0;
    }
}
