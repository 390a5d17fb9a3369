// The camera as the player's tests and its fuzz target bring it up in process, without a test
// framework: the services, storage, audio and the middleware started as start-up starts them, and
// the LCD with its video layer on.
#pragma once

namespace play_camera {

// Inside a task, the DSP booted for decoding: the common drivers, storage (the card in the socket
// comes up as drive D:, the active drive), the audio service, and the middleware registered as
// start-up registers it. False when a step failed.
bool start();

// The LCD (the dummy panel) configured and its video layer on: the photo and thumbnail pipes
// decode only for an output in use. False when a step failed.
bool lcd_on();

} // namespace play_camera
