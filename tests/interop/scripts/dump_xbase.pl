#!/usr/bin/perl
# Prints a table as Perl XBase reads it, in the form of dump_dbfread.py.
# Usage: dump_xbase.pl TABLE.DBF
use strict;
use warnings;
use XBase;

my $table = XBase->new($ARGV[0]) or die XBase->errstr;
my @types = $table->field_types;
my @decimals = $table->field_decimals;

sub escape {
    my ($text) = @_;
    my $out = '';
    for my $c (split //, $text) {
        my $code = ord($c);
        if ($c eq "\\") { $out .= "\\\\"; }
        elsif ($c eq "\t") { $out .= "\\t"; }
        elsif ($c eq "\r") { $out .= "\\r"; }
        elsif ($c eq "\n") { $out .= "\\n"; }
        elsif ($code < 0x20 || $code >= 0x7F) { $out .= sprintf("\\x%02X", $code); }
        else { $out .= $c; }
    }
    return $out;
}

sub show {
    my ($type, $decimals, $value) = @_;
    return '' unless defined $value;
    if ($type eq 'L') { return $value ? 'T' : 'F'; }
    if ($type eq 'N' || $type eq 'F') {
        return '' if $value =~ /^\s*$/;
        return $decimals > 0 ? sprintf("%.*f", $decimals, $value) : sprintf("%d", $value);
    }
    if ($type eq 'D') { return $value =~ /^\s*$/ ? '' : $value; }
    $value =~ s/ +$// if $type eq 'C';
    return escape($value);
}

my $count = $table->last_record + 1;
print "COUNT\t$count\n";
my (@live, @deleted);
for my $n (0 .. $table->last_record) {
    my ($flag, @values) = $table->get_record($n);
    die $table->errstr unless defined $flag;
    my @cells = map { show($types[$_], $decimals[$_], $values[$_]) } 0 .. $#values;
    push @{ $flag ? \@deleted : \@live }, join("\t", @cells);
}
print "LIVE\t$_\n" for @live;
print "DELETED\t$_\n" for @deleted;
