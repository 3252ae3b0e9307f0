#!/usr/bin/perl
# Walks one tag of a production index (.MDX) with Perl XBase and prints the record
# numbers of its entries in tag order, one per line.
# Usage: walk_mdx_tag.pl FILE.MDX TAG
use strict;
use warnings;
use XBase::Index;

my ($file, $tag) = @ARGV;
die "usage: walk_mdx_tag.pl FILE.MDX TAG\n" unless defined $tag;
my $index = XBase::Index->new($file, 'tag' => $tag) or die XBase::Index->errstr;
$index->prepare_select or die $index->errstr;
while (my ($key, $record) = $index->fetch) {
    print "$record\n";
}
die $index->errstr if $index->errstr;
