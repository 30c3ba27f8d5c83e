// The commands the command reader's fuzz target splices its input into; the seed writer
// (fuzz/tools/seeds.cpp) writes one seed per command with an operation that carries it.
#pragma once

inline const char* const kCommandSeeds[] = {
    R"({"command":"set_path_switch","switch":"hole_punching","enabled":false})",
    R"(["set_device_power",80,null,true])",
    R"({"label":"Desk","command":"set_device_label"})",
    R"({"command":"decide_pairing","session_id":"01122334-4556-6778-899a-abbccddeef00","decision":"confirm","capabilities":["message",{"sync":null}]})",
    R"({"command":"send_coding_input","peer_device_id":"kvdev1zgsqjzstpsxsurcszyfpx9q4zct3sxg6rvwp68slyqsjygeyy5nzw2q2j95t3","session_id":"s","action":{"kind":"keys","bytes":[1,2,255]}})",
    R"({"command":"network_google_finish","result":["code","c","s"]})",
    R"({"command":"list_direct_messages","query":{"conversation_id":"{01122334-4556-6778-899a-abbccddeef00}","limit":200}})",
    R"({"command":"queue_envelope","envelope":{"id":"0112233445566778899aabbccddeef00","version":{"major":1,"minor":3},"sender":"kvdev1zgsqjzstpsxsurcszyfpx9q4zct3sxg6rvwp68slyqsjygeyy5nzw2q2j95t3","recipient":[2,"urn:uuid:01122334-4556-6778-899a-abbccddeef00"],"route_class":"async_small","content_type":{"pairing":{}},"created_at_ms":1,"expires_at_ms":2,"ciphertext":[],"replay":{"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"sequence":0},"optional":{"b":[1],"a":[]}}})",
    R"({"command":"approve_unlock","peer_device_id":"KVDEV1ZGSQJZSTPSXSURCSZYFPX9Q4ZCT3SXG6RVWP68SLYQSJYGEYY5NZW2Q2J95T3","nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"signature":[]})",
    R"({"command":"list_services","x":[[[{"a":1e5,"b":-0,"c":"\ud83d\ude00"}]]]})",
    R"({"command":"mirror_projection_result","session_id":"01122334455667788899aabbccddeef0","granted":true,"display_width":4294967295,"display_height":0})",
    R"({"session_id":"01122334-4556-6778-899a-abbccddeef00"})",
};
