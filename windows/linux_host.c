/* The Linux side of the Windows check: runs the shared scenario through the
 * exports of libkarvo.so, so that its files can be compared with those the
 * Windows host writes through Karvo.dll.
 *   karvo_scenario_host build FILE | change FILE | list FILE OUT */
#include <stdio.h>
#include <string.h>

#include "scenario.h"

int main(int argc, char** argv) {
  const KarvoApi api = {WEP,           BTADDKEY,           BTCLOSEINDEX,
                        BTCREATE,      BTDELETEKEY,        BTFINDKEY,
                        BTGETFIRSTKEY, BTGETLASTKEY,       BTGETNEXTINDEX,
                        BTGETNEXTKEY,  BTGETPREVIOUSINDEX, BTGETPREVIOUSKEY,
                        BTOPENINDEX};
  if (argc == 3 && strcmp(argv[1], "build") == 0) return ScenarioBuild(&api, argv[2]);
  if (argc == 3 && strcmp(argv[1], "change") == 0) return ScenarioChange(&api, argv[2]);
  if (argc == 4 && strcmp(argv[1], "list") == 0) return ScenarioList(&api, argv[2], argv[3]);
  fprintf(stderr, "usage: %s build FILE | change FILE | list FILE OUT\n", argv[0]);
  return 2;
}
