// The bank: gold between purse and account.
#pragma once

void visit_bank();
