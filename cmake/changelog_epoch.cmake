# kvtsel_changelog_epoch(OUT CHANGELOG): the date of the changelog's
# latest entry, in seconds since 1970-01-01 00:00 UTC, for
# SOURCE_DATE_EPOCH. The entry's sign-off line ends with a date such as
# "Tue, 22 Dec 2026 12:00:00 +0000".
function(kvtsel_changelog_epoch out changelog)
  file(STRINGS ${changelog} signoff REGEX "^ -- " LIMIT_COUNT 1)
  set(date_re "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
  if(NOT signoff MATCHES "${date_re}")
    message(FATAL_ERROR "${changelog}: no date at the end of the sign-off line")
  endif()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${CMAKE_MATCH_2} month)
  if(month EQUAL -1)
    message(FATAL_ERROR "${changelog}: no month ${CMAKE_MATCH_2}")
  endif()
  # Days since 1970 by the civil calendar, counted from March so that the
  # leap day ends its year: 719468 is the count of 1970-01-01.
  math(EXPR march_month "(${month} + 10) % 12")
  set(year ${CMAKE_MATCH_3})
  if(month LESS 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR year_of_era "${year} % 400")
  math(EXPR day_of_year "(153 * ${march_month} + 2) / 5 + ${CMAKE_MATCH_1} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${year} / 400 * 146097 + ${day_of_era} - 719468")
  math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  math(EXPR epoch "${days} * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6} - ${offset}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()
