#!/usr/bin/perl
# Creates a table with Perl XBase from a description file (see make_pydbf.py for the
# format). The table is written with version byte 4 (dBASE IV without memo).
# Usage: make_xbase.pl DESCRIPTION OUT.DBF
use strict;
use warnings;
use XBase;

my ($desc, $out) = @ARGV;
open(my $in, '<', $desc) or die "cannot read $desc: $!";
my @lines = map { chomp; $_ } <$in>;
close $in;
my @fields = map { [ split /:/ ] } split /\t/, shift @lines;
# XBase adds ".dbf" to a name without that exact suffix: create, then rename.
my $made = "$out.tmp.dbf";
unlink $made;
my $table = XBase->create(
    name => $made, version => 4,
    field_names => [ map { $_->[0] } @fields ],
    field_types => [ map { $_->[1] } @fields ],
    field_lengths => [ map { $_->[2] } @fields ],
    field_decimals => [ map { $_->[3] } @fields ]) or die XBase->errstr;
my $n = 0;
for my $line (@lines) {
    next if $line eq '';
    my ($flag, @cells) = split /\t/, $line, -1;
    my @values;
    for my $i (0 .. $#fields) {
        my ($type, $text) = ($fields[$i][1], $cells[$i]);
        if ($text eq '') { push @values, ($type eq 'C' ? '' : undef); }
        elsif ($type eq 'L') { push @values, ($text eq 'T' ? 1 : 0); }
        else { push @values, $text; }
    }
    $table->set_record($n, @values) or die $table->errstr;
    $table->delete_record($n) if $flag eq '*';
    $n++;
}
$table->close or die $table->errstr;
rename($made, $out) or die "cannot rename $made: $!";
