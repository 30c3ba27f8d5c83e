// Each action's step, the commands' JSON as the daemon's writer puts it, and the wire value of
// each command's operation from the one operation table.
#include "fixtures.hpp"

#include <korvane/local_ipc/frame.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tray_test;

// "<json> @<wire value>" per command of a Commands step.
std::vector<std::string> sent(const TrayStep& step) {
  std::vector<std::string> out;
  // A step of another kind gives an empty list, so the result alone can't tell it from a Commands
  // step without commands; callers that care check the kind first.
  const auto* c = std::get_if<step::Commands>(&step);
  if (!c) return out;
  for (const auto& oc : c->commands) {
    // The writer hands back bytes, so they are copied into a string below before the wire value is
    // appended.
    auto json = encode_tray_command(oc.command);
    auto wire = korvane::local_ipc::operation_wire_number(oc.operation);
    // An operation without a wire number ends in "@none" instead of being dereferenced, so the
    // mismatch shows up in the compared text.
    out.push_back(std::string(json.begin(), json.end()) + " @" + (wire ? std::to_string(*wire) : "none"));
  }
  return out;
}

// Runs each action through action_to_commands and compares the whole list, so a missing, extra or
// reordered command fails as well as a wrong field or wire number.
TEST(TrayActions, CommandsAndWireValuesOfEveryAction) {
  DeviceId d = device_id(7);
  std::string dt = "\"" + device_text(d) + "\"";
  // The builder sets byte 0 to 0xab, byte 6 to 0x40 and byte 8 to 0x80 and leaves the rest zero,
  // which gives the text form below.
  TransferId t = transfer_id(0xab);
  std::string tt = "\"ab000000-0000-4000-8000-000000000000\"";
  // Expected ahead of the command for Start and ShowScreen only; the stop, hotspot and transfer
  // actions send their one command alone.
  const std::string note = R"({"command":"note_attended"} @79)";
  struct Case {
    TrayAction action;
    std::vector<std::string> commands;
  };
  // Start of the mirror target sends control false, while ShowScreen passes its own flag through.
  // The webcam start adds the facing "back". The four stop commands carry no peer, because their
  // action names only the target.
  const Case cases[] = {
      {act::Start{TrayTarget::speaker, d}, {note, R"({"command":"start_speaker","peer_device_id":)" + dt + "} @44"}},
      {act::Start{TrayTarget::webcam, d},
       {note, R"({"command":"start_webcam","peer_device_id":)" + dt + R"(,"facing":"back"} @47)"}},
      {act::Start{TrayTarget::microphone, d},
       {note, R"({"command":"request_microphone","peer_device_id":)" + dt + "} @74"}},
      {act::Start{TrayTarget::mirror, d},
       {note, R"({"command":"start_mirror","peer_device_id":)" + dt + R"(,"control":false} @50)"}},
      {act::ShowScreen{d, false},
       {note, R"({"command":"start_mirror","peer_device_id":)" + dt + R"(,"control":false} @50)"}},
      {act::ShowScreen{d, true},
       {note, R"({"command":"start_mirror","peer_device_id":)" + dt + R"(,"control":true} @50)"}},
      {act::Stop{TrayTarget::speaker}, {R"({"command":"stop_speaker"} @45)"}},
      {act::Stop{TrayTarget::webcam}, {R"({"command":"stop_webcam"} @48)"}},
      {act::Stop{TrayTarget::microphone}, {R"({"command":"stop_microphone"} @75)"}},
      {act::Stop{TrayTarget::mirror}, {R"({"command":"stop_mirror"} @51)"}},
      {act::GetInternet{d}, {R"({"command":"request_hotspot","peer_device_id":)" + dt + "} @58"}},
      {act::CancelTransfer{t}, {R"({"command":"cancel_transfer","transfer_id":)" + tt + "} @39"}},
      {act::StopSending{t}, {R"({"command":"withdraw_file_offer","transfer_id":)" + tt + "} @38"}},
  };
  for (const auto& c : cases) {
    TrayStep s = action_to_commands(c.action);
    // Ends the test at the first action that isn't a Commands step; the comparison after it lets
    // the remaining cases run. Both print the action's text, since the loop gives no other hint of
    // which case failed.
    ASSERT_TRUE(std::holds_alternative<step::Commands>(s)) << action_text(c.action);
    EXPECT_EQ(sent(s), c.commands) << action_text(c.action);
  }
}

// These actions are carried out by the tray itself, so each must map to its own step kind rather
// than to a list of commands.
TEST(TrayActions, LocalStepsSendNothing) {
  DeviceId d = device_id(3);
  TransferId t = transfer_id(9);
  auto open = action_to_commands(act::Open{TrayPage::settings});
  // Checked with ASSERT because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<step::OpenApp>(open));
  EXPECT_EQ(std::get<step::OpenApp>(open).page, TrayPage::settings);
  EXPECT_TRUE(std::holds_alternative<step::Hide>(action_to_commands(act::Hide{})));
  EXPECT_TRUE(std::holds_alternative<step::Focus>(action_to_commands(act::Focus{d})));
  auto send = action_to_commands(act::SendFile{d});
  ASSERT_TRUE(std::holds_alternative<step::SendFile>(send));
  // The device must travel from the action into the step, as the step is all the caller gets back;
  // the same holds for the transfer below.
  EXPECT_EQ(std::get<step::SendFile>(send).device, d);
  auto save = action_to_commands(act::SaveOffer{t});
  ASSERT_TRUE(std::holds_alternative<step::SaveOffer>(save));
  EXPECT_EQ(std::get<step::SaveOffer>(save).transfer, t);
}

TEST(TrayActions, CommandsOfTheConnectionAndTheLoop) {
  // The requests the tray sends on connecting and for chosen and saved files.
  core::cmd::OfferFile offer;
  // The blank in the file name must come out unchanged in the JSON string.
  offer.source_path = "/home/u/a b.txt";
  offer.recipients = {device_id(2)};
  core::cmd::AcceptFileOffer accept;
  accept.transfer_id = transfer_id(1);
  accept.destination_directory = "/home/u/Downloads";
  // These commands have no tray action behind them, so the expected text is checked against the
  // command itself. The id built from 1 starts with "01" because the number goes into the first
  // byte.
  const std::pair<TrayCommand, std::string> cases[] = {
      {core::cmd::GetSpeaker{}, R"({"command":"get_speaker"} @80)"},
      {core::cmd::GetWebcam{}, R"({"command":"get_webcam"} @81)"},
      {core::cmd::GetMicrophone{}, R"({"command":"get_microphone"} @82)"},
      {core::cmd::GetMirror{}, R"({"command":"get_mirror"} @83)"},
      {core::cmd::GetHotspot{}, R"({"command":"get_hotspot"} @59)"},
      {core::cmd::ListTransfers{}, R"({"command":"list_transfers"} @40)"},
      {offer, R"({"command":"offer_file","source_path":"/home/u/a b.txt","recipients":[")" +
                  device_text(device_id(2)) + R"("]} @36)"},
      {accept, R"({"command":"accept_file_offer","transfer_id":"01000000-0000-4000-8000-000000000000",)"
               R"("destination_directory":"/home/u/Downloads"} @37)"},
  };
  for (const auto& [command, expected] : cases) {
    // Goes through outgoing(), which looks up the operation by the command's position, and wraps
    // the result in a one-command step so that sent() can render it like the others.
    step::Commands one{{outgoing(command)}};
    EXPECT_EQ(sent(one), std::vector<std::string>{expected});
  }
}

TEST(TrayActions, DescriptionsAndTextForms) {
  DeviceId d = device_id(1);
  // Several actions share a description: ShowScreen reads like Start, and CancelTransfer like
  // StopSending. Default ids are enough here, since the wording depends on the kind of action.
  const std::pair<TrayAction, std::string_view> descriptions[] = {
      {act::Open{TrayPage::home}, "open the app"},       {act::Hide{}, "hide the icon"},
      {act::Focus{d}, "choose a device"},                {act::SendFile{d}, "send a file"},
      {act::SaveOffer{}, "save a file"},                 {act::Start{TrayTarget::webcam, d}, "start a session"},
      {act::ShowScreen{d, true}, "start a session"},     {act::Stop{TrayTarget::mirror}, "stop a session"},
      {act::GetInternet{d}, "get internet"},             {act::CancelTransfer{}, "stop a transfer"},
      {act::StopSending{}, "stop a transfer"},
  };
  for (const auto& [a, text] : descriptions) EXPECT_EQ(action_description(a), text) << action_text(a);

  // The text forms use capitalised names, Files for TrayPage::files, and are compared exactly.
  EXPECT_EQ(action_text(act::Open{TrayPage::files}), "Open(Files)");
  EXPECT_EQ(action_text(act::Stop{TrayTarget::mirror}), "Stop(Mirror)");
  EXPECT_EQ(action_text(act::ShowScreen{d, false}),
            "ShowScreen { peer: DeviceId(\"" + device_text(d) + "\"), control: false }");
  // Different actions read differently: the menu derives its item keys from these texts.
  EXPECT_NE(action_text(act::ShowScreen{d, false}), action_text(act::ShowScreen{d, true}));
  // The two device ids differ in the bytes after the two-byte prefix, so the text must include the
  // id and not just the kind of action.
  EXPECT_NE(action_text(act::Focus{d}), action_text(act::Focus{device_id(2)}));
  // Same transfer on both sides, so only the action's name can keep the two texts apart.
  EXPECT_NE(action_text(act::CancelTransfer{transfer_id(1)}), action_text(act::StopSending{transfer_id(1)}));
}

}  // namespace
