#!/usr/bin/perl
# Prints the record numbers of an NDX index in key order, one per line, as Perl XBase
# reads them. Usage: ndx_order.pl FILE.NDX
use strict;
use warnings;
use XBase::Index;

my $index = XBase::Index->new($ARGV[0]) or die XBase->errstr;
$index->prepare_select or die XBase->errstr;
while (my ($key, $record) = $index->fetch) {
    print "$record\n";
}
