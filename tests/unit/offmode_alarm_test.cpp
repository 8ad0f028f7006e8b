// The off-mode alarm's parsers: the alarm lists and the lines of the partition table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chargescreen/offmode_alarm.h"

namespace {

using namespace std::string_literals;

TEST(AlarmList, SmallestTimeLaterThanTheReferenceOverBothLists)
{
    // 1000 is not later than 1185, so 2000 wins; passing the result back as the third argument
    // combines it with the next list.
    int32_t chosen = earliest_alarm("1000,2000,", 1185, 0);
    EXPECT_EQ(chosen, 2000);
    EXPECT_EQ(earliest_alarm("1500,", 1185, chosen), 1500);
    // 2500 is later than the current choice 1500, which is kept.
    EXPECT_EQ(earliest_alarm("2500,", 1185, 1500), 1500);
    // Order and repeats do not matter: the smallest qualifying time, 1200, is chosen.
    EXPECT_EQ(earliest_alarm("3000,1200,2000,1200,", 1185, 0), 1200);
    // A time equal to the reference is past.
    EXPECT_EQ(earliest_alarm("1000,", 1000, 0), 0);
    EXPECT_EQ(earliest_alarm("1000,", 999, 0), 1000);
    // With no usable item the third argument comes back unchanged.
    EXPECT_EQ(earliest_alarm("", 0, 0), 0);
    EXPECT_EQ(earliest_alarm(",,,", 0, 0), 0);
}

TEST(AlarmList, ItemsAndSeparators)
{
    EXPECT_EQ(earliest_alarm("1000,2000", 1500, 0), 2000);  // the last comma may be missing
    EXPECT_EQ(earliest_alarm("abc,3000,", 0, 0), 3000);
    // An item that does not start with a number contributes nothing, even if digits follow.
    EXPECT_EQ(earliest_alarm("abc3000,", 0, 0), 0);
    EXPECT_EQ(earliest_alarm(" 1000,\t2000,\n 3000", 1500, 0), 2000);  // blanks before a number
    EXPECT_EQ(earliest_alarm("1200x,1300,", 1000, 0), 1200);  // what follows the digits does not matter
    // Signs are accepted: -5 is later than -10 and smaller than 1500.
    EXPECT_EQ(earliest_alarm("+1500,-5,", -10, 0), -5);
    // A sign not directly followed by a digit is no number.
    EXPECT_EQ(earliest_alarm("- 5,+,-,", -10, 0), 0);
    EXPECT_EQ(earliest_alarm("1000\0,900,"s, 0, 0), 1000);  // the text ends at a zero byte
}

TEST(AlarmList, NumbersBeyond32BitsContributeNothing)
{
    // 4294968296 is 2^32 plus 1000 and is dropped rather than read as 1000.
    EXPECT_EQ(earliest_alarm("4294968296,3000,", 0, 0), 3000);  // not wrapped to 1000
    EXPECT_EQ(earliest_alarm("2147483648,", 0, 0), 0);
    EXPECT_EQ(earliest_alarm("99999999999999999999999999,", 0, 0), 0);
    EXPECT_EQ(earliest_alarm("2147483647,", 0, 0), INT32_MAX);
    // The reference is 64-bit, so it can lie below INT32_MIN and let that value count.
    EXPECT_EQ(earliest_alarm("-2147483648,", int64_t{INT32_MIN} - 1, 0), INT32_MIN);
    EXPECT_EQ(earliest_alarm("-2147483649,", int64_t{INT32_MIN} - 10, 0), 0);
    // Leading zeros do not push a small value out of range.
    EXPECT_EQ(earliest_alarm("00000000000000000001500,", 0, 0), 1500);
}

TEST(PartitionLine, FourFieldsSeparatedByBlanks)
{
    PartitionLine line;
    ASSERT_EQ(parse_partition_line("mmcblk0p37: 6b3f0000 00000200 \"userdata\"", line), 0);
    EXPECT_STREQ(line.device, "mmcblk0p37");
    EXPECT_STREQ(line.size, "6b3f0000");
    EXPECT_STREQ(line.erase_size, "00000200");
    EXPECT_STREQ(line.name, "\"userdata\"");

    // The header line parses like any other line, with the name field "name".
    ASSERT_EQ(parse_partition_line("dev:        size     erasesize name", line), 0);  // the table's header
    EXPECT_STREQ(line.name, "name");

    // A colon may be followed directly by the size, and the carriage return ends the name.
    ASSERT_EQ(parse_partition_line("a:1 2 \t\"userdata\"\r more", line), 0);  // the name ends at any blank
    EXPECT_STREQ(line.device, "a");
    EXPECT_STREQ(line.name, "\"userdata\"");
}

TEST(PartitionLine, MissingFieldsAndFieldsThatDoNotFitDoNotMatch)
{
    PartitionLine line;
    const std::string fifteen(15, 'd');
    // A device of 15 characters fits; one of 16 does not, and neither does a 16-character size or
    // erase size.
    EXPECT_EQ(parse_partition_line(fifteen + ": 1 2 \"userdata\"", line), 0);
    EXPECT_STREQ(line.device, fifteen.c_str());
    EXPECT_EQ(parse_partition_line(fifteen + "d: 1 2 \"userdata\"", line), -1);
    EXPECT_EQ(parse_partition_line("p1: " + std::string(16, '1') + " 2 \"userdata\"", line), -1);
    EXPECT_EQ(parse_partition_line("p1: 1 " + std::string(16, '2') + " \"userdata\"", line), -1);
    // Text stuck to the name makes the whole line fail.
    EXPECT_EQ(parse_partition_line("p1: 1 2 \"userdata\"123456", line), -1);
    EXPECT_EQ(parse_partition_line(": 1 2 \"userdata\"", line), -1);
    EXPECT_EQ(parse_partition_line("p1 1 2 \"userdata\"", line), -1);
    EXPECT_EQ(parse_partition_line("p1: 1 2", line), -1);
    // Trailing blanks do not make a name.
    EXPECT_EQ(parse_partition_line("p1: 1 2   ", line), -1);
    EXPECT_EQ(parse_partition_line("", line), -1);
}

TEST(UserdataPartition, OnlyTheExactQuotedNameMatches)
{
    // The buffer is left untouched when no line matches.
    char device[PARTITION_FIELD_SIZE] = "unchanged";
    // Each line fails: text after the closing quote, no quotes, other case, no closing quote,
    // longer name.
    EXPECT_EQ(find_userdata_device("p1: 1 2 \"userdata\"x\n"
                                   "p2: 1 2 userdata\n"
                                   "p3: 1 2 \"Userdata\"\n"
                                   "p4: 1 2 \"userdata\n"
                                   "p5: 1 2 \"userdata_\"\n",
                                   device),
              -1);
    EXPECT_STREQ(device, "unchanged");
    // A blank after the closing quote still matches, giving p6.
    EXPECT_EQ(find_userdata_device("p4: 1 2 \"userdata\n"
                                   "p6: 1 2 \"userdata\" \n",
                                   device),
              0);
    EXPECT_STREQ(device, "p6");
}

TEST(UserdataPartition, FirstMatchingLineWins)
{
    char device[PARTITION_FIELD_SIZE];
    // The header, empty lines and a line whose 16-character device does not fit are passed over;
    // mmcblk0p5 matches first despite its carriage return.
    const std::string table = "dev:        size     erasesize name\n\n\n" + std::string(16, 'x') +
                              ": 1 2 \"userdata\"\n"
                              "mmcblk0p5: 1 2 \"userdata\"\r\n"
                              "mmcblk0p6: 1 2 \"userdata\"";
    ASSERT_EQ(find_userdata_device(table, device), 0);
    EXPECT_STREQ(device, "mmcblk0p5");
    EXPECT_EQ(find_userdata_device("mmcblk0p6: 1 2 \"userdata\"", device), 0);  // no newline at the end
    EXPECT_STREQ(device, "mmcblk0p6");
    // The table ends at the zero byte, so p2 is never seen.
    EXPECT_EQ(find_userdata_device("p1: 1 2 \"misc\"\0\np2: 1 2 \"userdata\"\n"s, device), -1);
    EXPECT_EQ(find_userdata_device("", device), -1);
    EXPECT_EQ(find_userdata_device("\n\n", device), -1);
}

}  // namespace
