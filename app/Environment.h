#pragma once

// The program writes no files and keeps no state between runs, and neither do its libraries
// on its behalf: the settings that would make them do so are set before any library reads
// them. A setting the user made stays.
void KeepNothingBehind();
